/*
 * Checks Base32 and the one-time codes built on HMAC-SHA-1 against published vectors, then the
 * matching of a typed code. totpStep turns a time into a counter, hotp turns key and counter into
 * digits, and matchTotp returns the step that matched. The caller passes that step back in the
 * next call, which is how replay is prevented.
 */
#include "core/totp.hpp"

#include <gtest/gtest.h>

namespace zorna {
namespace {

TEST(Base32, VectorsBothWays) {
    struct Case {
        const char *bytes, *text;
    };
    // RFC 4648, section 10.
    const Case cases[] = {
        {"", ""},
        {"f", "MY======"},
        {"fo", "MZXQ===="},
        {"foo", "MZXW6==="},
        {"foob", "MZXW6YQ="},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI======"},
    };
    // "f" is 01100110: the first five bits are 12 (M), and the other three filled up with zeros
    // give 11000, or 24 (Y). Six padding signs complete the group of eight.
    for (const Case& c : cases) {
        EXPECT_EQ(base32Encode(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(base32Decode(c.text), std::string(c.bytes)) << c.text;
    }
    EXPECT_EQ(base32Encode("foobar", false), "MZXW6YTBOI");
    EXPECT_EQ(base32Encode("12345678901234567890", false), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST(Base32, ReadsWhatPeopleTypeAndRefusesTheRest) {
    EXPECT_EQ(base32Decode("mzxw 6ytb oi"), std::string("foobar"));
    EXPECT_EQ(base32Decode("MZXW6YTBOI"), std::string("foobar"));
    // 1 and the hyphen are outside the alphabet. One, three or six digits can't end on a whole
    // byte: three carry 15 bits, yet one byte takes two digits and two bytes take four.
    for (const char* bad : {"MZXW1", "MZ-W6", "M", "MZX", "MZXW6Y", "ÄÖ"})
        EXPECT_FALSE(base32Decode(bad)) << bad;
}

TEST(Totp, Rfc6238Sha1Table) {
    const std::string key = "12345678901234567890";
    struct Case {
        int64_t time;
        const char* code;
    };
    const Case cases[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hotp(key, totpStep(c.time), 8), c.code) << c.time;
    // Six digits are the last six of the same number.
    EXPECT_EQ(hotp(key, totpStep(1111111109)), "081804");
}

TEST(Totp, OneStepEitherSideAndNoReplay) {
    const std::string key = "12345678901234567890";
    const int64_t now = 1111111111;
    // With 30 second steps this is 37037037, which began at 1111111110, one second before now.
    const uint64_t step = totpStep(now);
    for (int64_t offset : {-1, 0, 1})
        EXPECT_EQ(matchTotp(key, hotp(key, step + offset), now, 0), step + offset) << offset;
    for (int64_t offset : {-2, 2})
        EXPECT_FALSE(matchTotp(key, hotp(key, step + offset), now, 0)) << offset;

    // Accepted once; the same code, or one of an earlier step, is refused afterwards.
    const std::string code = hotp(key, step);
    // The last argument is the newest step already accepted; 0 stands for none so far.
    auto accepted = matchTotp(key, code, now, 0);
    ASSERT_EQ(accepted, step);
    EXPECT_FALSE(matchTotp(key, code, now, *accepted));
    EXPECT_FALSE(matchTotp(key, hotp(key, step - 1), now, *accepted));
    // 30 seconds later the clock is in step + 1, which is newer than the accepted step and so
    // passes.
    EXPECT_EQ(matchTotp(key, hotp(key, step + 1), now + 30, *accepted), step + 1);

    for (const char* bad : {"", "12345", "1234567", "abcdef"})
        EXPECT_FALSE(matchTotp(key, bad, now, 0)) << bad;
    // This key is also 20 bytes long, so the refusal comes from its content and not from its
    // length.
    EXPECT_FALSE(matchTotp("another key 12345678", code, now, 0));
}

} // namespace
} // namespace zorna
