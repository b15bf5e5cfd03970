#include "package_fixture.hpp"
#include "update/sign.hpp"

namespace zorna::update {
namespace {

TEST(ParsePublic, AcceptsExactly32BytesOfStandardBase64) {
    const std::string good = base64Encode(std::string(32, '\x07'));
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {good, true},
        {"  " + good + "\n", true},
        {good.substr(0, 43), false}, // fill character missing
        {base64Encode(std::string(31, 'a')), false},
        {base64Encode(std::string(33, 'a')), false},
        {base64Encode(std::string(32, '\xff'), false), false}, // unpadded
        {std::string(43, '-') + "=", false},                   // URL alphabet is not standard
        {"", false},
    };
    for (const Case& c : cases) {
        auto r = parsePublicKey(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (r)
            EXPECT_EQ(*r, std::string(32, '\x07'));
        else
            EXPECT_EQ(r.error().message(), errBadPublicKey);
    }
}

TEST(Verify, PlainEd25519OverTheExactMessage) {
    const KeyPair& key = test::testKey();
    const std::string raw = *parsePublicKey(key.publicBase64);
    const std::string message = "{\"name\": \"zorna\"}\n";
    const std::string sig = *sign(key.privatePem, message);
    const std::string rawSig = *base64Decode(sig);
    struct Case {
        std::string name, publicKey, message, signature;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"valid", raw, message, sig, true},
        {"finalLineBreak", raw, message, sig + "\n", true},
        {"surroundingBlanks", raw, message, "\t " + sig + " \r\n", true},
        {"otherMessage", raw, message + " ", sig, false},
        {"emptyMessage", raw, "", sig, false},
        {"otherKey", *parsePublicKey(test::otherKey().publicBase64), message, sig, false},
        {"shortKey", raw.substr(1), message, sig, false},
        {"signature63Bytes", raw, message, base64Encode(rawSig.substr(0, 63)), false},
        {"signature65Bytes", raw, message, base64Encode(rawSig + "x"), false},
        {"notBase64", raw, message, "###", false},
        {"emptySignature", raw, message, "", false},
        {"flippedBit", raw, message,
         base64Encode(std::string(1, static_cast<char>(rawSig[0] ^ 1)) + rawSig.substr(1)), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifySignature(c.publicKey, c.message, c.signature), c.ok) << c.name;
}

TEST(Keys, GeneratedPairsSignAndVerify) {
    auto pair = generateKey();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->publicBase64.size(), 44u);
    EXPECT_EQ(pair->publicBase64.back(), '=');
    EXPECT_EQ(*publicKeyOf(pair->privatePem), pair->publicBase64);
    auto sig = sign(pair->privatePem, "abc");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 88u);
    EXPECT_TRUE(verifySignature(*parsePublicKey(pair->publicBase64), "abc", *sig));
    EXPECT_FALSE(sign("kein Schlüssel", "abc"));
    EXPECT_FALSE(publicKeyOf("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

} // namespace
} // namespace zorna::update
