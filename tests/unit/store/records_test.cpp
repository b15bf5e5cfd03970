// The record operations: passwords, the activity log, domain lookup and order, session pruning.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace zorna::store {
namespace {

// Runs the operations that work on a plain Data value in memory, so no Store is opened and no file
// is written. The password tests go from the bare derivation, checked against fixed results, to
// setting a password in a user list and then verifying it through findUser. storedUser supplies a
// login whose hash is one of those fixed results, which lets verification be tested without
// calling setPassword first. The remaining tests cover the capped activity log, the sorting and
// searching of domains, and the dropping of expired sessions.
TEST(HashPassword, MatchesKnownDerivations) {
    struct Case {
        // The salt has to be a std::string: the one in the last row starts with a NUL byte and is
        // built with an explicit length of 16. Taken as a C string it would end at once and be
        // empty.
        std::string password, salt;
        int64_t iter;
        std::string hash;
    } cases[] = {
        {"password", "salt", 1, "Eg+7w/d0qohA1zVHCaA6C8dbOVdahIHJIAVUqDjR5Yl="},
        {"password", "salt", 4096, "xeZ48MZIeMNxIi55fReUpKYnf3IDyr3DgTC3o0nTS4s="},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "NIyJ28vTKy8y2BS4EW6EzysXNH68GAAYHE4qH7jdU+E="},
        {"", "salt", 1, "8TXCeZO6+Ydzxc20ClcGzmo0XN5hsACmeFhlDNajJNc="},
        {"p\xC3\xA4ssw\xC3\xB6rt", std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16),
         100000, "rah/fJcNhIH8zo2gLfeQb7/6x33l4s2ENGySKtN/SkM="},
    };
    for (const Case& c : cases) {
        auto hash = hashPassword(c.password, c.salt, c.iter);
        ASSERT_TRUE(hash) << c.password;
        EXPECT_EQ(*hash, c.hash) << c.password << " " << c.iter;
    }
    // Counts outside the accepted range give an error instead of a hash. Zero is refused, and so
    // is 2^40, which no longer fits in 32 bits and must not be cut down to a smaller count.
    EXPECT_FALSE(hashPassword("password", "salt", 0));
    EXPECT_FALSE(hashPassword("password", "salt", int64_t(1) << 40));
}

// A login stored with a known salt and count; its password is "pässwört".
User storedUser(std::string name, std::string salt = "AAECAwQFBgcICQoLDA0ODw==") {
    // The hash and count are those of the last row in MatchesKnownDerivations. Passing another
    // salt does not recompute the hash, so such a record no longer verifies with the password.
    return User{.name = std::move(name),
                .role = "admin",
                .hash = "rah/fJcNhIH8zo2gLfeQb7/6x33l4s2ENGySKtN/SkM=",
                .salt = std::move(salt),
                .iter = 100000,
                .created = Time::fromUnix(1700000000)};
}

// The user list of a new Data is unset, so the first call has to create it and the second has to
// append behind "anna".
TEST(SetPassword, NewLoginIsAppendedWithFreshSaltAndCurrentCount) {
    Data d;
    ASSERT_TRUE(setPassword(d, "anna", "admin", "geheim-geheim"));
    ASSERT_TRUE(setPassword(d, "bert", "admin", "geheim-geheim"));
    ASSERT_TRUE(d.users);
    ASSERT_EQ(d.users->size(), 2u);
    // The references are taken after both calls, since appending a user can move the vector's
    // elements.
    const User& anna = d.users->at(0);
    const User& bert = d.users->at(1);
    EXPECT_EQ(anna.name, "anna");
    EXPECT_EQ(anna.role, "admin");
    EXPECT_EQ(anna.iter, 210000);
    // Base64 turns every 3 bytes into 4 characters, padded: a 32-byte hash gives 11 * 4 = 44 and a
    // 16-byte salt gives 6 * 4 = 24.
    EXPECT_EQ(anna.hash.size(), 44u);
    EXPECT_EQ(anna.salt.size(), 24u);
    EXPECT_EQ(base64Decode(anna.salt)->size(), 16u);
    EXPECT_LE(std::abs(Time::now().seconds - anna.created.seconds), 60);
    // Same password, new salt each time: the hashes differ.
    EXPECT_NE(anna.salt, bert.salt);
    EXPECT_NE(anna.hash, bert.hash);
}

TEST(SetPassword, ExistingLoginKeepsRoleCreationAndPosition) {
    Data d;
    d.users = std::vector<User>{storedUser("anna"), storedUser("bert")};
    // The role differs from the "admin" passed below, so the test can tell whether that argument
    // is ignored for a login that exists.
    d.users->at(1).role = "viewer";
    // A copy, not a reference: setPassword changes the record in place, and a reference would show
    // the new values on both sides.
    const User old = d.users->at(1);

    ASSERT_TRUE(setPassword(d, "bert", "admin", "ein neues passwort"));
    ASSERT_EQ(d.users->size(), 2u);
    const User& bert = d.users->at(1);
    EXPECT_EQ(bert.name, "bert");
    EXPECT_EQ(bert.role, "viewer");
    EXPECT_EQ(bert.created, old.created);
    EXPECT_EQ(bert.iter, 210000);
    EXPECT_NE(bert.salt, old.salt);
    EXPECT_NE(bert.hash, old.hash);
    EXPECT_TRUE(verifyPassword(findUser(d, "bert"), "ein neues passwort"));
    EXPECT_FALSE(verifyPassword(findUser(d, "bert"), "pässwört"));
    EXPECT_EQ(d.users->at(0).hash, storedUser("anna").hash); // nobody else touched
}

TEST(VerifyPassword, AcceptsOnlyTheExactNameAndPassword) {
    Data d;
    d.users = std::vector<User>{storedUser("anna"), storedUser("kaputt", "nicht base64!"),
                                storedUser("Bert")};
    struct Case {
        const char* name;
        const char* password;
        bool ok;
    } cases[] = {
        {"anna", "pässwört", true},    // stored count 100000 verifies with its own count
        {"Bert", "pässwört", true},    //
        {"bert", "pässwört", false},   // names compare with case
        {"ANNA", "pässwört", false},   //
        {"anna", "passwort", false},   // wrong password
        {"anna", "pässwört ", false},  //
        {"anna", "", false},           //
        {"kaputt", "pässwört", false}, // salt that does not decode
        {"carla", "pässwört", false},  // unknown name
    };
    for (const Case& c : cases) {
        // The lookup result goes straight into verifyPassword, as a caller would do it, so the
        // unknown name is handled there and not by a check in between.
        const User* user = findUser(d, c.name);
        EXPECT_EQ(verifyPassword(user, c.password), c.ok) << c.name << " / " << c.password;
        // The pointer is followed only for accepted rows, because a refused row may have found no
        // record at all.
        if (c.ok) {
            EXPECT_EQ(user->name, c.name);
        }
    }
    EXPECT_EQ(d.users->at(0).iter, 100000); // not upgraded by a successful check
}

// The first "anna" carries a hash that does not belong to the password, while the second would
// verify. Success here would mean that the search went on to later records of the same name.
TEST(VerifyPassword, FirstOfDuplicateNamesDecides) {
    Data d;
    User other = storedUser("anna");
    other.hash = "xeZ48MZIeMNxIi55fReUpKYnf3IDyr3DgTC3o0nTS4s=";
    d.users = std::vector<User>{other, storedUser("anna")};
    EXPECT_FALSE(verifyPassword(findUser(d, "anna"), "pässwört"));
}

TEST(VerifyPassword, UnknownNameCostsAboutAsMuchAsAWrongPassword) {
    Data d;
    // setPassword stores the current count of 210000. A storedUser record has 100000 and would
    // make the known name cheaper than a login created today.
    ASSERT_TRUE(setPassword(d, "anna", "admin", "geheim-geheim"));
    auto best = [&](const char* name) {
        // The fastest of three runs is kept, since a busy machine can only make a run slower. The
        // std::min below needs both arguments of one type, so it relies on steady_clock counting
        // in nanoseconds.
        auto fastest = std::chrono::nanoseconds::max();
        for (int i = 0; i < 3; ++i) {
            auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(verifyPassword(findUser(d, name), "falsch-falsch"));
            fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
        }
        return std::chrono::duration<double>(fastest).count();
    };
    const double known = best("anna");
    const double unknown = best("niemand");
    // The bounds are wide because timings vary: if the known name takes 50 ms, the unknown one may
    // take between 15 and 150 ms. An early return for unknown names would fall far below that.
    EXPECT_GT(unknown, known * 0.3) << unknown << " vs " << known;
    EXPECT_LT(unknown, known * 3.0) << unknown << " vs " << known;
}

TEST(VerifyPassword, WorksOnACopyOutsideTheStore) {
    const User anna = storedUser("anna");
    EXPECT_TRUE(verifyPassword(&anna, "pässwört"));
    EXPECT_FALSE(verifyPassword(&anna, "pässwort"));
    EXPECT_FALSE(verifyPassword(nullptr, "pässwört"));
}

TEST(Log, NewestFirstAndCappedAt300) {
    Data d;
    logActivity(d, "system", "erster Eintrag");
    ASSERT_TRUE(d.activity);
    ASSERT_EQ(d.activity->size(), 1u);
    EXPECT_EQ(d.activity->at(0).user, "system");
    EXPECT_LE(std::abs(Time::now().seconds - d.activity->at(0).time.seconds), 60);

    // Each new entry goes in at the front, so after the loop the list runs from "299" down to "0"
    // and is exactly full. One more entry has to push out the last.
    d.activity->clear();
    for (int i = 0; i < 300; ++i)
        d.activity->insert(
            d.activity->begin(),
            Activity{.time = Time::fromUnix(i), .user = "anna", .text = std::to_string(i)});
    logActivity(d, "bert", "neu");
    ASSERT_EQ(d.activity->size(), 300u);
    EXPECT_EQ(d.activity->front().text, "neu");
    EXPECT_EQ(d.activity->at(1).text, "299");
    EXPECT_EQ(d.activity->back().text, "1"); // "0", the oldest, dropped off
}

TEST(Domains, FindIsExactAndSortIsByteOrder) {
    Data d;
    // With the list unset, searching gives -1 and sorting leaves it unset. Turning it into an
    // empty list would change what is written to the file.
    EXPECT_EQ(findDomain(d, "a.example"), -1);
    sortDomains(d);
    EXPECT_FALSE(d.domains);

    const char* names[] = {"b.example",   "z.example",   "\xC3\xA4.example", "a.example",
                           "a-b.example", "a.b.example", "B.example"};
    d.domains.emplace();
    for (const char* n : names)
        d.domains->push_back(Domain{.name = n});
    sortDomains(d);
    std::vector<std::string> sorted;
    for (const Domain& dom : *d.domains)
        sorted.push_back(dom.name);
    // "-" (0x2d) before "." (0x2e); upper case before lower case; bytes above 0x7f last.
    EXPECT_EQ(sorted,
              (std::vector<std::string>{"B.example", "a-b.example", "a.b.example", "a.example",
                                        "b.example", "z.example", "\xC3\xA4.example"}));
    // The results are positions in the sorted list above, where "a.example" stands fourth and so
    // has index 3. Neither another case nor a mere suffix such as "example" matches.
    EXPECT_EQ(findDomain(d, "a.example"), 3);
    EXPECT_EQ(findDomain(d, "A.example"), -1);
    EXPECT_EQ(findDomain(d, "b.example"), 4);
    EXPECT_EQ(findDomain(d, "example"), -1);
}

TEST(PruneSessions, DropsOnlyExpiredOnes) {
    Data d;
    // pruneSessions is given no time, so "bb" has one second left before it would count as expired
    // too. The comparison below also expects the keys in ascending order.
    const Time now = Time::now();
    d.sessions["aa"] = {.user = "anna", .expires = now.addSeconds(-1)};
    d.sessions["bb"] = {.user = "anna", .expires = now.addSeconds(1)};
    d.sessions["cc"] = {.user = "bert", .expires = now.addSeconds(-12 * 3600)};
    d.sessions["dd"] = {.user = "bert", .expires = now.addSeconds(12 * 3600)};
    pruneSessions(d);
    std::vector<std::string> left;
    for (const auto& [key, s] : d.sessions)
        left.push_back(key);
    EXPECT_EQ(left, (std::vector<std::string>{"bb", "dd"}));
}

} // namespace
} // namespace zorna::store
