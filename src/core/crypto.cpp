/*
 * Wraps OpenSSL's random, digest and Base64 calls so that callers pass and receive plain byte
 * strings. Random text is built by filtering random bytes, and a random source failure travels up
 * through Result with the text from OpenSSL's error queue. The digest functions return raw bytes,
 * which hexLower or base64Encode can turn into text.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace zorna {

std::string openSslError() {
    // Takes the oldest queued error, usually the root cause; the rest are cleared below so that a
    // later failure does not report them.
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "unbekannter OpenSSL-Fehler";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

Result<std::string> randomBytes(size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        return fail("Zufallsquelle nicht verfügbar: " + openSslError());
    return out;
}

Result<std::string> randomPassword(size_t length) {
    return randomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", length);
}

Result<std::string> randomText(std::string_view alphabet, size_t length) {
    // Bytes at or above the largest multiple of the alphabet's size are dropped, so every
    // character is equally likely.
    const unsigned limit = 256 - 256 % alphabet.size();
    std::string out;
    while (out.size() < length) {
        // More than half of all byte values pass the limit at worst, so twice the length usually
        // suffices in one round; the loop covers the rest.
        std::string bytes = TRY(randomBytes(length * 2));
        for (unsigned char b : bytes)
            if (b < limit && out.size() < length)
                out += alphabet[b % alphabet.size()];
    }
    return out;
}

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

} // namespace

std::string sha256(std::string_view data) {
    return digest(EVP_sha256(), data);
}
std::string sha1(std::string_view data) {
    return digest(EVP_sha1(), data);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Sha256::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalises the context without starting it again, so an object yields one digest and takes no
    // update afterwards.
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hexLower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string base64Encode(std::string_view bytes, bool padding) {
    // The extra byte holds the NUL that EVP_EncodeBlock writes after the text: one input byte
    // needs 4 + 1, and the resize then cuts it to 4.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    if (!padding)
        while (!out.empty() && out.back() == '=')
            out.pop_back();
    return out;
}

Result<std::string> base64Decode(std::string_view text, bool padding) {
    auto bad = [] { return fail("ungültiges Base64"); };
    std::string padded(text);
    if (padding) {
        if (padded.size() % 4 != 0)
            return bad();
    } else {
        // A remainder of 1 cannot occur in valid Base64, as one character carries only 6 bits.
        if (padded.find('=') != std::string::npos || padded.size() % 4 == 1)
            return bad();
        while (padded.size() % 4 != 0)
            padded += '=';
    }
    // EVP_DecodeBlock skips white space; the formats here never contain any.
    for (char c : padded)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return bad();
    size_t pad = 0;
    while (pad < padded.size() && padded[padded.size() - 1 - pad] == '=')
        ++pad;
    // Padding may only be the last one or two characters; without any, find gives npos and the
    // test passes.
    if (pad > 2 || padded.find('=') < padded.size() - pad)
        return bad();
    std::string out(padded.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(padded.data()),
                            static_cast<int>(padded.size()));
    if (n < 0)
        return bad();
    // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" gives n = 3, and taking off pad
    // = 2 leaves the single byte "M".
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace zorna
