/*
 * Covers the second login factor from setup to use: limiting wrong codes, keeping a secret until
 * its setup is finished, accepting time codes and recovery codes, and drawing the QR code for the
 * app. The limiter and the pending setups read a clock that the tests move by hand, so locks of a
 * day pass at once. The checks of a code take the time as an argument and change the user they are
 * given, recording the time step used or removing the recovery code, which is why the order of
 * calls within a test matters.
 */
#include "web/two_factor.hpp"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/totp.hpp"

namespace zorna::web {
namespace {

using namespace std::chrono_literals;

// A limiter on a clock the test moves by hand.
struct CodeLimiterFixture : ::testing::Test {
    CodeLimiter::Clock::time_point now = CodeLimiter::Clock::time_point{} + 1000h;
    // The limiter asks for the time through this lambda, so adding to now is enough to move it
    // forward.
    CodeLimiter limiter{[this] { return now; }};
    // Each try must be granted before it can fail, so this cannot be called while the login is
    // locked. Ten in a row still work, because the tenth is granted first and locks only when it
    // fails.
    void wrong(const std::string& login, int times) {
        for (int i = 0; i < times; ++i) {
            auto a = limiter.reserve(login);
            ASSERT_TRUE(a) << i;
            a->failed();
        }
    }
    // Gives the remaining wait, or 0s if a try is granted. That try is dropped on return without a
    // result and so does not count, which lets tests ask as often as they like.
    CodeLimiter::Clock::duration refused(const std::string& login) {
        auto a = limiter.reserve(login);
        return a ? 0s : a.error();
    }
};

TEST_F(CodeLimiterFixture, TenWrongInARowRefuseThatLoginForFifteenMinutes) {
    wrong("anna", 9);
    EXPECT_EQ(refused("anna"), 0s);
    wrong("anna", 1);
    EXPECT_EQ(refused("anna"), 15min);
    EXPECT_EQ(limiter.blocked("anna"), 15min);
    EXPECT_EQ(refused("bert"), 0s); // per login
    EXPECT_EQ(limiter.blocked("bert"), 0s);
    // One second before the end the lock still holds; at exactly 15 minutes it is over.
    now += 15min - 1s;
    EXPECT_EQ(refused("anna"), 1s);
    now += 1s;
    // Over: the count starts again, so one more wrong code does not lock at once.
    wrong("anna", 1);
    EXPECT_EQ(refused("anna"), 0s);
    EXPECT_EQ(limiter.blocked("anna"), 0s);
}

TEST_F(CodeLimiterFixture, EachFurtherTenWithoutARightCodeLockTwiceAsLongUpToADay) {
    // The lock doubles from 15 minutes up to 960; the next doubling would be 1920 and is capped at
    // 1440, one day.
    for (std::chrono::minutes expected :
         {15min, 30min, 60min, 120min, 240min, 480min, 960min, 1440min, 1440min, 1440min}) {
        wrong("anna", 9);
        EXPECT_EQ(refused("anna"), 0s);
        // The tenth try is made by hand, since wrong() discards what failed() returns, and that is
        // what tells the caller that this code set the lock.
        auto last = limiter.reserve("anna");
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->failed()) << "the tenth locks";
        EXPECT_EQ(refused("anna"), expected);
        now += expected;
    }
    // A right code between starts the schedule over.
    limiter.reserve("anna")->succeeded();
    // Without the right code before it, this lock would again last 1440 minutes.
    wrong("anna", 10);
    EXPECT_EQ(refused("anna"), 15min);
    // Only the code that locks says so.
    now += 15min;
    auto first = limiter.reserve("anna");
    EXPECT_FALSE(first->failed());
}

TEST_F(CodeLimiterFixture, AResetForgetsTheScheduleOfThatLoginOnly) {
    wrong("anna", 10);
    now += 15min;
    wrong("anna", 10);
    // The clock has already moved on, so this lock starts together with the second one of anna and
    // has its full 15 minutes left below.
    wrong("bert", 10);
    EXPECT_EQ(refused("anna"), 30min);
    limiter.reset("anna");
    EXPECT_EQ(refused("anna"), 0s);
    EXPECT_EQ(refused("bert"), 15min);
    wrong("anna", 10);
    EXPECT_EQ(refused("anna"), 15min);
}

TEST_F(CodeLimiterFixture, ARightCodeClearsTheRowAndADroppedOneCountsNothing) {
    wrong("anna", 9);
    limiter.reserve("anna")->succeeded();
    wrong("anna", 9);
    // Eighteen wrong codes in all, but only nine since the right one, so a try is still granted.
    EXPECT_EQ(refused("anna"), 0s);
    { auto dropped = limiter.reserve("anna"); } // never checked
    EXPECT_EQ(refused("anna"), 0s);
    // Three reservations were dropped since the ninth wrong code. Had they counted, this try would
    // be refused; instead it is the tenth and locks.
    wrong("anna", 1);
    EXPECT_EQ(refused("anna"), 15min);
}

TEST_F(CodeLimiterFixture, CodesSideBySideGetNoMoreTriesThanOneAfterAnother) {
    wrong("anna", 7);
    std::vector<CodeLimiter::Attempt> running;
    for (int i = 0; i < 3; ++i) {
        auto a = limiter.reserve("anna");
        ASSERT_TRUE(a) << i;
        // The attempts are kept alive here, since letting one go would give its place back.
        running.push_back(std::move(*a));
    }
    EXPECT_EQ(refused("anna"), 15min); // the three would make ten
    running[0].succeeded();
    running[1].failed();
    running[2].failed();
    // The right code cleared the seven earlier failures, so the two that follow it are far from
    // ten.
    EXPECT_EQ(refused("anna"), 0s);
}

TEST(PendingSetups, OnePerLoginForTenMinutes) {
    auto now = PendingSetups::Clock::time_point{} + 1000h;
    PendingSetups setups([&] { return now; });
    setups.put("anna", "AAAA");
    // A second setup for the same login replaces the first, so only the latest secret can be
    // confirmed.
    setups.put("anna", "BBBB");
    setups.put("bert", "CCCC");
    EXPECT_EQ(setups.get("anna"), "BBBB");
    now += 10min - 1s;
    EXPECT_EQ(setups.get("anna"), "BBBB");
    setups.drop("bert");
    EXPECT_EQ(setups.get("bert"), std::nullopt);
    // Now exactly ten minutes old, and already gone: the limit itself no longer counts as valid.
    now += 1s;
    EXPECT_EQ(setups.get("anna"), std::nullopt);
    EXPECT_EQ(setups.get("carla"), std::nullopt);
}

constexpr int64_t now = 1111111111;
const std::string rfcKey = "12345678901234567890";

store::User withTwoFactor() {
    store::User u{.name = "anna"};
    // The user record holds the key as base32 text, while hotp() takes the raw bytes.
    u.totpSecret = base32Encode(rfcKey, false);
    return u;
}

TEST(SecondFactor, TimeCodesOnceEachWithinOneStep) {
    store::User u = withTwoFactor();
    const uint64_t step = totpStep(now);
    // Two steps off is refused in both directions, and a refusal must not move the recorded step.
    EXPECT_FALSE(acceptSecondFactor(u, hotp(rfcKey, step + 2), now));
    EXPECT_FALSE(acceptSecondFactor(u, hotp(rfcKey, step - 2), now));
    EXPECT_EQ(u.totpStep, 0);

    // The step that matched is recorded, not the current one. That keeps the code of the current
    // step usable afterwards, while this one is spent.
    EXPECT_TRUE(acceptSecondFactor(u, hotp(rfcKey, step - 1), now));
    EXPECT_EQ(u.totpStep, static_cast<int64_t>(step - 1));
    EXPECT_FALSE(acceptSecondFactor(u, hotp(rfcKey, step - 1), now)); // replayed
    // Apps show "123 456": the blank is for reading.
    const std::string current = hotp(rfcKey, step);
    EXPECT_TRUE(acceptSecondFactor(u, current.substr(0, 3) + " " + current.substr(3), now));
    EXPECT_FALSE(acceptSecondFactor(u, current, now));
    EXPECT_EQ(u.totpStep, static_cast<int64_t>(step));

    // Without a secret, or with one that does not decode, even the code that is right for the key
    // is refused.
    store::User off{.name = "bert"};
    EXPECT_FALSE(acceptSecondFactor(off, hotp(rfcKey, step), now));
    store::User broken = withTwoFactor();
    broken.totpSecret = "nicht base32!";
    EXPECT_FALSE(acceptSecondFactor(broken, hotp(rfcKey, step), now));
}

TEST(SecondFactor, RecoveryCodesAreTenDistinctAndEachWorksOnce) {
    auto codes = makeRecoveryCodes();
    ASSERT_TRUE(codes) << codes.error().message();
    ASSERT_EQ(codes->shown.size(), 10u);
    ASSERT_EQ(codes->stored.size(), 10u);
    const std::regex form("[a-z2-7]{5}-[a-z2-7]{5}");
    std::set<std::string> distinct, salts;
    for (size_t i = 0; i < 10; ++i) {
        const std::string& c = codes->shown[i];
        EXPECT_TRUE(std::regex_match(c, form)) << c;
        distinct.insert(c);
        salts.insert(codes->stored[i].salt);
        // The first half of the code must not show up in what is stored as its hash.
        EXPECT_EQ(codes->stored[i].hash.find(c.substr(0, 5)), std::string::npos);
    }
    EXPECT_EQ(distinct.size(), 10u);
    EXPECT_EQ(salts.size(), 10u);

    store::User u = withTwoFactor();
    u.recoveryCodes = codes->stored;
    const std::string third = codes->shown[2];
    std::string typed = third; // upper case, without the hyphen
    typed.erase(5, 1);
    for (char& c : typed)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(acceptSecondFactor(u, "aaaaa-aaaaa", now));
    EXPECT_EQ(u.recoveryCodes.size(), 10u);
    // The matching entry is removed from the user, which is what makes the code work once. The
    // form typed does not matter: using it without the hyphen also spends the hyphenated one.
    EXPECT_TRUE(acceptSecondFactor(u, typed, now));
    EXPECT_EQ(u.recoveryCodes.size(), 9u);
    EXPECT_FALSE(acceptSecondFactor(u, third, now)); // used up
    EXPECT_TRUE(acceptSecondFactor(u, codes->shown[9], now));
    EXPECT_EQ(u.recoveryCodes.size(), 8u);
    EXPECT_EQ(u.totpStep, 0); // recovery codes leave the time step alone
}

TEST(SecondFactor, SaysWhetherATimeCodeOrARecoveryCodeOpenedIt) {
    auto codes = makeRecoveryCodes();
    ASSERT_TRUE(codes) << codes.error().message();
    store::User u = withTwoFactor();
    u.recoveryCodes = codes->stored;
    const uint64_t step = totpStep(now);
    EXPECT_EQ(checkSecondFactor(u, hotp(rfcKey, step), now), SecondFactor::timeCode);
    EXPECT_EQ(checkSecondFactor(u, codes->shown[0], now), SecondFactor::recoveryCode);
    EXPECT_EQ(checkSecondFactor(u, codes->shown[0], now), SecondFactor::refused);
    // The time code was accepted first and its step recorded; the recovery code used in between
    // has not opened that step again.
    EXPECT_EQ(checkSecondFactor(u, hotp(rfcKey, step), now), SecondFactor::refused);
}

TEST(Secret, TwentyRandomBytesInBase32) {
    auto a = newTotpSecret();
    auto b = newTotpSecret();
    ASSERT_TRUE(a && b);
    // 20 bytes are 160 bits, which at 5 bits per character give exactly 32, so no padding is
    // needed.
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(base32Decode(*a)->size(), 20u);
    EXPECT_NE(*a, *b);
}

TEST(OtpauthUri, IssuerLabelAndPercentEncodedName) {
    EXPECT_EQ(otpauthUri("admin", "GEZDGNBV"),
              "otpauth://totp/Zorna:admin?secret=GEZDGNBV&issuer=Zorna&algorithm=SHA1&digits=6"
              "&period=30");
    // The name stands before the query, so a bare ? or # would cut it short. The umlaut is escaped
    // as its two UTF-8 bytes, while . ~ _ - stay as they are.
    EXPECT_EQ(otpauthUri("jö r?&#=%.~_-", "X"),
              "otpauth://totp/Zorna:j%C3%B6%20r%3F%26%23%3D%25.~_-?secret=X&issuer=Zorna"
              "&algorithm=SHA1&digits=6&period=30");
}

// The dark modules of an SVG made by qrSvg, read back from its one path.
std::vector<std::vector<bool>> modules(const std::string& svg, int& size) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(svg, m, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\"")));
    size = std::stoi(m[1]);
    std::vector<std::vector<bool>> grid(size, std::vector<bool>(size, false));
    // One run is a rectangle one module high: start x and y, width, one down, the same width back.
    // The last group must equal the width, or the shape would not be a rectangle.
    const std::regex run("M(\\d+) (\\d+)h(\\d+)v1h-(\\d+)z");
    const std::string d = svg.substr(svg.find(" d=\"") + 4);
    for (std::sregex_iterator it(d.begin(), d.end(), run), end; it != end; ++it) {
        const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
        EXPECT_EQ(n, std::stoi((*it)[4]));
        for (int i = 0; i < n; ++i)
            grid.at(y).at(x + i) = true;
    }
    return grid;
}

TEST(QrSvg, OnePathWithQuietZoneAndTheThreeFinderPatterns) {
    const std::string uri = otpauthUri("admin", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    auto svg = qrSvg(uri);
    ASSERT_TRUE(svg) << svg.error().message();
    EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_TRUE(svg->ends_with("/></svg>"));
    EXPECT_EQ(std::count(svg->begin(), svg->end(), '<'), 4); // svg, rect, path, the end tag
    EXPECT_EQ(svg->find("<path"), svg->rfind("<path"));
    EXPECT_EQ(svg->find("style"), std::string::npos);
    EXPECT_LT(svg->size(), 8000u) << svg->size();

    int size = 0;
    auto grid = modules(*svg, size);
    // The drawing has four light modules on each side, so the code itself is 8 narrower. QR widths
    // are 21, 25, 29 and so on, which is 17 plus a multiple of 4.
    const int width = size - 8;
    ASSERT_GE(width, 21);
    EXPECT_EQ((width - 17) % 4, 0) << width; // a QR version's size
    for (int i = 0; i < size; ++i)
        for (int q = 0; q < 4; ++q) {
            EXPECT_FALSE(grid[q][i] || grid[size - 1 - q][i] || grid[i][q] || grid[i][size - 1 - q])
                << "quiet zone at " << i;
        }
    // A finder: dark ring, light ring, dark 3×3 core; then a light separator.
    auto finderAt = [&](int x0, int y0) {
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 7; ++x) {
                // Distance from the centre, counted in square rings: 0 and 1 are the core, 2 the
                // light ring, 3 the dark edge. For example x=1, y=3 gives 2 and must be light.
                const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
                EXPECT_EQ(grid[y0 + y][x0 + x], ring != 2)
                    << x0 << "," << y0 << " +" << x << "," << y;
            }
    };
    // Upper left, upper right and lower left; a QR code has no finder in the fourth corner.
    finderAt(4, 4);
    finderAt(4 + width - 7, 4);
    finderAt(4, 4 + width - 7);
}

} // namespace
} // namespace zorna::web
