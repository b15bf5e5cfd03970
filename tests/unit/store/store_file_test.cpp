// store.json as written and read: the byte-exact encoding, loading and migrating, and what a
// damaged or newer file does.
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "test_support.hpp"

namespace zorna::store {
namespace {

using test::at;
using test::fixture;

// The document of full.json, built in code with its maps filled out of order.
Data fullDocument() {
    Data d;
    d.schema = 1;
    d.users = std::vector<User>{{.name = "anna",
                                 .role = "admin",
                                 .hash = "EgD2z/z4syxD5yJSVsT4N6hlSMksz",
                                 .salt = "c2FsdHNhbHRzYWx0c2FsdA==",
                                 .iter = 210000,
                                 .created = at("2026-01-02T03:04:05.123456789Z")}};
    // "ff00" goes in before "0a0b", and below "apt_result" before "acme_email", so a writer that
    // kept the order of insertion would not match the fixture.
    d.sessions["ff00"] = {.user = "anna", .expires = at("2026-01-03T15:04:05.250Z")};
    d.sessions["0a0b"] = {.user = "anna", .expires = at("2026-01-02T15:04:05Z")};
    // One domain has no certificate and a zero sslDate, the other has both set, so the fixture
    // holds each form of the date.
    d.domains = std::vector<Domain>{
        {.name = "a-b.example",
         .php = "8.2",
         .www = true,
         .ssl = false,
         .sslDate = Time{},
         .sysUser = "web_a_b_example",
         .created = at("2026-01-02T03:04:05.100Z")},
        {.name = "a.example",
         .php = "8.3",
         .www = false,
         .ssl = true,
         .sslDate = at("2026-02-03T04:05:06Z"),
         .sysUser = "web_a_example",
         .created = at("2026-01-02T03:04:06Z")},
    };
    d.activity = std::vector<Activity>{
        {.time = at("2026-01-02T03:04:07Z"), .user = "anna", .text = "Domain <b> & co angelegt"}};
    // The value is itself JSON text, so its quotes have to be escaped on writing and come back
    // unchanged on reading.
    d.settings["apt_result"] = R"({"status":"done"})";
    d.settings["acme_email"] = "a&b@example.com";
    return d;
}

// Comparing the whole text pins down indentation, member order and line ends as well as the
// values.
TEST(Encoding, WritesEveryRecordByteForByte) {
    EXPECT_EQ(encode(fullDocument()), fixture("full.json"));
}

TEST(Encoding, ReadsBackWhatItWrites) {
    auto d = decode(fixture("full.json"));
    // A failed decode stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->activity->at(0).text, "Domain <b> & co angelegt");
    EXPECT_EQ(d->settings["acme_email"], "a&b@example.com");
    EXPECT_TRUE(d->domains->at(0).sslDate.isZero());
    // The fraction .123456789 has to survive in full. Rounding to micro- or milliseconds would
    // lose digits and change the text written back.
    EXPECT_EQ(d->users->at(0).created.nanos, 123456789);
    EXPECT_EQ(encode(*d), fixture("full.json"));
}

TEST(Encoding, TwoFactorMembersOnlyWhileOnAndAfterTheOthers) {
    Data d = fullDocument();
    // Encoded before the members are set, as the reference for the last check, where the same user
    // has them cleared again.
    const std::string without = encode(d);
    User& anna = d.users->at(0);
    anna.totpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    anna.totpStep = 58000000;
    anna.recoveryCodes = {{.salt = "c2FsdA==", .hash = "aGFzaA=="},
                          {.salt = "czI=", .hash = "aDI="}};
    const std::string with = encode(d);
    // The expected piece starts at "created" and runs to the closing brace of the user. Finding it
    // in one stretch proves that the three members come directly after "created" and that nothing
    // follows them.
    const std::string members = R"(      "created": "2026-01-02T03:04:05.123456789Z",
      "totp_secret": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
      "totp_step": 58000000,
      "recovery_codes": [
        {
          "salt": "c2FsdA==",
          "hash": "aGFzaA=="
        },
        {
          "salt": "czI=",
          "hash": "aDI="
        }
      ]
    })";
    EXPECT_NE(with.find(members), std::string::npos) << with;

    auto back = decode(with);
    ASSERT_TRUE(back) << back.error().message();
    const User& read = back->users->at(0);
    EXPECT_EQ(read.totpSecret, anna.totpSecret);
    EXPECT_EQ(read.totpStep, 58000000);
    ASSERT_EQ(read.recoveryCodes.size(), 2u);
    EXPECT_EQ(read.recoveryCodes[1].hash, "aDI=");
    EXPECT_EQ(encode(*back), with);

    // Turned off again: the record is written exactly as one that never had it.
    back->users->at(0).totpSecret.clear();
    // All three members are put back to their empty values, the step to 0 and the lists to no
    // entries. One left behind would still show up in the text.
    back->users->at(0).totpStep = 0;
    back->users->at(0).recoveryCodes.clear();
    EXPECT_EQ(encode(*back), without);
}

TEST(Encoding, ApiTokensOnlyWhileThereAreAnyAndAfterTheOthers) {
    Data d = fullDocument();
    const std::string without = encode(d);
    d.users->at(0).apiTokens = {
        {.id = "a1b2c3d4",
         .name = "deploy ci",
         .scope = "write",
         .hash = std::string(64, 'f'),
         .created = at("2026-01-05T00:00:00Z"),
         .expires = at("2026-02-04T00:00:00Z"),
         .lastUsed = at("2026-01-06T00:00:00Z"),
         .lastAddress = "10.0.0.7"},
        {.id = "e5f6g7h8",
         .name = "read",
         .scope = "read",
         .hash = std::string(64, '0'),
         .created = at("2026-01-05T00:00:01Z")},
    };
    const std::string with = encode(d);
    const std::string members = R"(      "created": "2026-01-02T03:04:05.123456789Z",
      "api_tokens": [
        {
          "id": "a1b2c3d4",
          "name": "deploy ci",
          "scope": "write",
          "hash": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
          "created": "2026-01-05T00:00:00Z",
          "expires": "2026-02-04T00:00:00Z",
          "last_used": "2026-01-06T00:00:00Z",
          "last_address": "10.0.0.7"
        },
        {
          "id": "e5f6g7h8",
          "name": "read",
          "scope": "read",
          "hash": "0000000000000000000000000000000000000000000000000000000000000000",
          "created": "2026-01-05T00:00:01Z",
          "expires": null,
          "last_used": null,
          "last_address": ""
        }
      ]
    })";
    EXPECT_NE(with.find(members), std::string::npos) << with;

    auto back = decode(with);
    ASSERT_TRUE(back) << back.error().message();
    const auto& tokens = back->users->at(0).apiTokens;
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].expires->seconds, at("2026-02-04T00:00:00Z").seconds);
    EXPECT_FALSE(tokens[1].lastUsed);
    EXPECT_EQ(encode(*back), with);

    // Revoked: the record is written exactly as one that never had any.
    revokeApiTokens(*back, "anna", "system");
    EXPECT_EQ(back->activity->at(0).text, "API-Zugänge von anna widerrufen");
    back->activity->erase(back->activity->begin());
    EXPECT_EQ(encode(*back), without);
    // None left: nothing to log.
    revokeApiTokens(*back, "anna", "system");
    EXPECT_EQ(encode(*back), without);
}

TEST(Encoding, SftpMemberOnlyWhileOnAndAfterTheOthers) {
    Data d = fullDocument();
    d.domains->at(1).sftp = true;
    const std::string with = encode(d);
    const std::string members = R"(      "created": "2026-01-02T03:04:06Z",
      "sftp": true
    })";
    EXPECT_NE(with.find(members), std::string::npos) << with;
    EXPECT_EQ(with.find("sftp"), with.rfind("sftp")) << "only the domain that has it";

    auto back = decode(with);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->domains->at(1).sftp, std::optional<bool>(true));
    EXPECT_EQ(back->domains->at(0).sftp, std::nullopt);
    EXPECT_EQ(encode(*back), with);

    // Switched off again: the file is the one of a domain that never had it.
    back->domains->at(1).sftp.reset();
    EXPECT_EQ(encode(*back), fixture("full.json"));
}

// A site's PHP values (only those set) and its tasks follow the other members of its record;
// cleared again, the file is that of a site that never had them.
TEST(Encoding, SiteSettingsOnlyWhileSetAndAfterTheOthers) {
    Data d = fullDocument();
    Domain& site = d.domains->at(1);
    site.sftp = true;
    site.phpSettings = {.uploadMaxFilesize = 100, .postMaxSize = 128, .displayErrors = false};
    site.tasks = {{.id = "a1b2c3d4",
                   .kind = "php",
                   .target = "private/cron.php",
                   .args = {"--full", "50%"},
                   .schedule = "*-*-* 03:00:00",
                   .enabled = true},
                  {.id = "zz00zz00",
                   .kind = "url",
                   .target = "/wp-cron.php?doing_wp_cron",
                   .schedule = "*-*-* *:00/15:00"}};
    const std::string with = encode(d);
    const std::string members = R"(      "created": "2026-01-02T03:04:06Z",
      "sftp": true,
      "php_settings": {
        "upload_max_filesize": 100,
        "post_max_size": 128,
        "display_errors": false
      },
      "tasks": [
        {
          "id": "a1b2c3d4",
          "kind": "php",
          "target": "private/cron.php",
          "args": [
            "--full",
            "50%"
          ],
          "schedule": "*-*-* 03:00:00",
          "enabled": true
        },
        {
          "id": "zz00zz00",
          "kind": "url",
          "target": "/wp-cron.php?doing_wp_cron",
          "args": [],
          "schedule": "*-*-* *:00/15:00",
          "enabled": false
        }
      ]
    })";
    EXPECT_NE(with.find(members), std::string::npos) << with;
    EXPECT_EQ(with.find("php_settings"), with.rfind("php_settings")) << "only the site that has it";

    auto back = decode(with);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->domains->at(1).phpSettings, site.phpSettings);
    EXPECT_EQ(back->domains->at(1).tasks, site.tasks);
    EXPECT_TRUE(back->domains->at(0).phpSettings.empty());
    EXPECT_TRUE(back->domains->at(0).tasks.empty());
    EXPECT_EQ(encode(*back), with);

    back->domains->at(1).sftp.reset();
    back->domains->at(1).phpSettings = {};
    back->domains->at(1).tasks.clear();
    EXPECT_EQ(encode(*back), fixture("full.json"));
}

TEST(Decoding, SiteSettingsAsReadFromAFile) {
    auto d = decode(R"({"schema": 1, "domains": [{"name": "a.example",
        "PHP_Settings": {"Memory_Limit": 256, "max_input_vars": null, "opcache": 1},
        "tasks": null}]})");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->domains->at(0).phpSettings, PhpValues{.memoryLimit = 256});
    EXPECT_TRUE(d->domains->at(0).tasks.empty());

    auto wrong = decode(R"({"schema": 1, "domains": [{"php_settings": {"memory_limit": "256M"}}]})");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message().starts_with("store.json ist beschädigt: "))
        << wrong.error().message();
}

TEST(Encoding, NeverFilledListsAreNullEmptiedOnesEmpty) {
    // Only the user list is filled, with no elements. The text must keep it apart from the unset
    // lists, [] against null, and decoding must restore the same difference.
    Data d;
    d.schema = 1;
    d.users.emplace();
    std::string text = encode(d);
    EXPECT_NE(text.find("\"users\": []"), std::string::npos) << text;
    EXPECT_NE(text.find("\"domains\": null"), std::string::npos) << text;
    EXPECT_NE(text.find("\"activity\": null"), std::string::npos) << text;

    auto back = decode(text);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->users.has_value());
    EXPECT_TRUE(back->users->empty());
    EXPECT_FALSE(back->domains.has_value());
}

using Fixture = test::ScratchDir;

// Neither "a" nor "b" exists, nor the scratch directory above them, so open has to create the
// whole chain. The new document is on disk as soon as open returns, before any update.
TEST_F(Fixture, OpenWithoutFileCreatesDirectoryAndNewDocument) {
    auto store = Store::open(dir + "/a/b");
    ASSERT_TRUE(store) << store.error().message();
    auto text = readFile(dir + "/a/b/store.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, fixture("new.json"));

    struct stat st {};
    ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
    // the whole process, so no other thread should create files in between.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The directory mode is subject to the umask: with 022 it stays 0750, with 077 it becomes
    // 0700.
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
    ASSERT_EQ(::stat((dir + "/a/b/store.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Fixture, OpenKeepsTheModeOfAnExistingDirectory) {
    ASSERT_TRUE(makeDirs(dir, 0700));
    // chmod ignores the umask, so the mode is exactly 0711. It differs from the 0750 of a
    // directory that open creates, which would give away a change.
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    ASSERT_TRUE(Store::open(dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0711u);
}

TEST_F(Fixture, OpenMigratesOldDocumentAndRewritesIt) {
    // No schema, keys in other case, an unknown key, null sessions and no settings.
    put(fixture("legacy.json"));
    auto store = Store::open(dir);
    ASSERT_TRUE(store) << store.error().message();
    // The file is compared before any update, so it must be open itself that writes the migrated
    // form.
    EXPECT_EQ(contents(), fixture("legacy_migrated.json"));
    (*store)->view([](const Data& d) {
        // Loading leaves the count at 100000 and does not raise it to the 210000 of new passwords,
        // since the stored hash is valid only with its own count.
        EXPECT_EQ(d.schema, 1);
        EXPECT_EQ(d.users->at(0).iter, 100000);
    });
}

TEST_F(Fixture, OpenIgnoresLeftoverTemporaryAndSaveReplacesIt) {
    put(fixture("full.json"));
    // The leftover holds a document that breaks off in the middle, as after a write that was
    // interrupted. If open read it, loading would fail or the contents would differ.
    ASSERT_TRUE(
        writeFileAtomic(file() + ".tmp", "{\"schema\": 1, \"users\": [tr", {.sync = false}));
    auto store = Store::open(dir);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(contents(), fixture("full.json"));
    EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
}

// One file text that open must refuse. The label becomes the end of the test's name, so it may
// hold only letters, digits and underscores.
struct RefusedCase {
    const char* label;
    std::string text;
    std::string messageStart;
};

// ScratchDir already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class OpenRefuses : public test::ScratchDir, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(OpenRefuses, AndLeavesTheFileAlone) {
    const RefusedCase& c = GetParam();
    put(c.text);
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);

    auto store = Store::open(dir);
    ASSERT_FALSE(store);
    const std::string& message = store.error().message();
    EXPECT_EQ(message.substr(0, c.messageStart.size()), c.messageStart) << message;
    // Only the prefix for damaged files ends in ": ", and the cause has to follow it. The message
    // for a newer version is complete as it stands.
    if (c.messageStart.ends_with(": ")) { // the fault is described after the prefix
        EXPECT_GT(message.size(), c.messageStart.size()) << message;
    }

    EXPECT_EQ(contents(), c.text);
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    // Equal contents alone would also result from writing the same bytes again. The unchanged
    // modification time, down to the nanosecond, shows that the file was not rewritten.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

const std::string damaged = "store.json ist beschädigt: ";
const std::string newer = "store.json stammt von einer neueren Version";

// "newer_schema" also has users of the wrong type, so the version must be judged before the rest
// is read. "huge_schema" does not fit in 32 bits and still has to count as newer, while a negative
// number counts as damaged.
INSTANTIATE_TEST_SUITE_P(
    Store, OpenRefuses,
    ::testing::Values(RefusedCase{"empty", "", damaged},
                      RefusedCase{"cut_off", R"({"schema": 1, "users": [{"name": "an)", damaged},
                      RefusedCase{"not_an_object", "[1, 2]", damaged},
                      RefusedCase{"wrong_type", R"({"schema": 1, "users": 5})", damaged},
                      RefusedCase{"bad_time", R"({"schema": 1, "activity": [{"time": "gestern"}]})",
                                  damaged},
                      RefusedCase{"negative_schema", R"({"schema": -1})", damaged},
                      RefusedCase{"schema_not_a_number", R"({"schema": "1"})", damaged},
                      RefusedCase{"newer_schema", R"({"schema": 2, "users": 5})", newer},
                      RefusedCase{"huge_schema", R"({"schema": 99999999999})", newer}),
    [](const auto& info) { return std::string(info.param.label); });

// A store.json that exists but cannot be read must not be taken for a missing one, in whose place
// open would put a new document.
TEST_F(Fixture, OpenReturnsReadAndDirectoryErrors) {
    ASSERT_TRUE(makeDirs(file(), 0700)); // store.json is a directory: reading it fails
    EXPECT_FALSE(Store::open(dir));

    ASSERT_TRUE(writeFileAtomic(dir + "/plain", "x"));
    EXPECT_FALSE(Store::open(dir + "/plain/sub")); // a file where a directory belongs
}

TEST_F(Fixture, FailedCallbackWritesNothingButKeepsItsChangesForTheNextSave) {
    auto opened = Store::open(dir);
    ASSERT_TRUE(opened);
    Store& store = **opened;
    const std::string before = contents();

    // The callback changes the live document before it fails. Its message has to reach the caller
    // unchanged, and the file must stay as it was.
    auto r = store.update([](Data& d) -> Result<> {
        d.settings["acme_email"] = "x@example.com";
        return fail("Domain existiert bereits");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Domain existiert bereits");
    EXPECT_EQ(contents(), before);

    // This callback changes nothing, but its success saves the whole document, including the
    // setting left behind by the failed one. There is no rollback in memory, so a callback should
    // check first and change afterwards.
    ASSERT_TRUE(store.update([](Data&) -> Result<> { return {}; }));
    EXPECT_NE(contents().find("x@example.com"), std::string::npos);
}

// A callback that finds nothing to do skips the save: the file stays as it is on disk, even
// where it differs from the document in memory.
TEST_F(Fixture, SkippingCallbackWritesNothingSavingOneWrites) {
    auto opened = Store::open(dir);
    ASSERT_TRUE(opened);
    Store& store = **opened;
    for (Commit choice : {Commit::skip, Commit::save}) {
        // The text on disk is replaced behind the store's back before each round. If "{}" is still
        // there afterwards nothing was written; otherwise the full document has taken its place.
        put("{}");
        auto r = store.update([&](Data&) { return choice; });
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, choice);
        if (choice == Commit::skip)
            EXPECT_EQ(contents(), "{}");
        else
            EXPECT_EQ(contents(), encode(store.view([](const Data& d) { return d; })));
    }
}

TEST_F(Fixture, ThrowingCallbackReleasesTheLock) {
    auto opened = Store::open(dir);
    ASSERT_TRUE(opened);
    Store& store = **opened;
    // The return type has to be spelled out, since a lambda that only throws would be deduced as
    // returning void.
    EXPECT_THROW((void)store.update([](Data&) -> Result<> { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_THROW(store.view([](const Data&) { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // Another thread would wait for ever on a lock left held.
    std::thread other([&] { EXPECT_TRUE(store.update([](Data&) -> Result<> { return {}; })); });
    other.join();
    // The document is still usable after both exceptions, and the lock is free for this thread as
    // well.
    EXPECT_EQ(store.view([](const Data& d) { return d.schema; }), 1);
}

TEST_F(Fixture, FailedSaveReturnsErrorAndKeepsTheOldFile) {
    auto opened = Store::open(dir);
    ASSERT_TRUE(opened);
    Store& store = **opened;
    const std::string before = contents();
    // A directory in the place of the temporary file makes the save fail even when the tests run
    // as root, whom permission bits would not stop.
    ASSERT_TRUE(makeDirs(file() + ".tmp", 0700)); // the temporary file cannot be created

    // Both kinds of callback: one that may fail, and one that may skip but saves.
    auto r = store.update([](Data& d) -> Result<> {
        logActivity(d, "anna", "Dienst nginx neu geladen");
        return {};
    });
    EXPECT_FALSE(r);
    auto committed = store.update([](Data& d) {
        logActivity(d, "anna", "Dienst ssh neu geladen");
        return Commit::save;
    });
    EXPECT_FALSE(committed);
    // Both saves failed before the real file was replaced, so the old contents are still complete.
    EXPECT_EQ(contents(), before);

    // With the obstacle gone, a callback that adds nothing is enough to write both entries, which
    // had stayed in memory.
    std::filesystem::remove(file() + ".tmp");
    ASSERT_TRUE(store.update([](Data&) -> Result<> { return {}; }));
    EXPECT_NE(contents().find("Dienst nginx neu geladen"), std::string::npos);
    EXPECT_NE(contents().find("Dienst ssh neu geladen"), std::string::npos);
}

TEST_F(Fixture, UpdatesFromManyThreadsAreSerialised) {
    auto opened = Store::open(dir);
    ASSERT_TRUE(opened);
    Store& store = **opened;
    // Each thread adds 1 to the counter 25 times, so 4 * 25 = 100 is expected.
    constexpr int threads = 4, rounds = 25;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i)
                ASSERT_TRUE(store.update([](Data& d) -> Result<> {
                    // Reading, adding and storing are separate steps, and the first access creates
                    // an empty string that counts as 0. If two callbacks overlapped, both could
                    // read 7 and both store 8, and the total would end below 100.
                    std::string& n = d.settings["n"];
                    n = std::to_string(n.empty() ? 1 : std::stoi(n) + 1);
                    return {};
                }));
        });
    for (auto& t : pool)
        t.join();
    // The total is taken from the file and not from memory, so the last save must also hold the
    // work of all the threads.
    auto reopened = decode(contents());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->settings["n"], std::to_string(threads * rounds));
}

} // namespace
} // namespace zorna::store
