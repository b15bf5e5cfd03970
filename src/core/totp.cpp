/*
 * Turns a shared key into short decimal codes and checks codes against the clock, next to the
 * base32 conversion for such keys. matchTotp derives the current step from the time and has hotp
 * compute the codes for it and its neighbours. Nothing is stored here: the caller has to keep the
 * step matchTotp returns and pass it as `lastAccepted` next time.
 */
#include "core/totp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zorna {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32Value(char c) {
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    auto at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

} // namespace

std::string base32Encode(std::string_view bytes, bool pad) {
    std::string out;
    // No more than 12 bits at the low end are pending; older ones may shift out at the top. "f"
    // (0x66) gives the values 12 and 24, so "MY", then six "=".
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0)
        out += alphabet[(buffer << (5 - bits)) & 31];
    if (pad)
        while (out.size() % 8 != 0)
            out += '=';
    return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
    while (!text.empty() && (text.back() == '=' || text.back() == ' '))
        text.remove_suffix(1);
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    size_t symbols = 0;
    for (char c : text) {
        if (c == ' ')
            continue;
        int v = base32Value(c);
        if (v < 0)
            return std::nullopt;
        ++symbols;
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    // 1, 3 and 6 symbols left over never come from whole bytes.
    const size_t rest = symbols % 8;
    // Three symbols carry 15 bits, for instance, but one byte takes two symbols and two bytes take
    // four.
    if (rest == 1 || rest == 3 || rest == 6)
        return std::nullopt;
    return out;
}

std::string hotp(std::string_view key, uint64_t counter, int digits) {
    unsigned char message[8];
    // The counter goes in as eight bytes, highest first, as HOTP requires.
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, mac,
         &length);
    // The offset is 0 to 15, so the four bytes read end at index 18 at the latest, within SHA-1's
    // 20. Masking the top bit keeps the number to 31 bits.
    const int offset = mac[length - 1] & 0x0f;
    const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                            (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    uint64_t modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    std::string code = std::to_string(binary % modulus);
    // 1000042 with six digits leaves 42 and gives "000042". `digits` has to be at least 1 for the
    // subtraction to hold.
    return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

uint64_t totpStep(int64_t unixSeconds) {
    return unixSeconds < 0 ? 0 : static_cast<uint64_t>(unixSeconds / totpPeriod);
}

std::optional<uint64_t> matchTotp(std::string_view key, std::string_view code, int64_t unixSeconds,
                                  uint64_t lastAccepted) {
    // Also keeps the comparison below within both six-character strings.
    if (code.size() != 6)
        return std::nullopt;
    const uint64_t now = totpStep(unixSeconds);
    for (uint64_t step = now == 0 ? 0 : now - 1; step <= now + 1; ++step) {
        // Zero means that no step was accepted yet. At step 100 with 100 already accepted, only
        // 101 is still tried.
        if (step <= lastAccepted && lastAccepted != 0)
            continue;
        const std::string expected = hotp(key, step);
        // Takes the same time wherever the first difference lies, unlike an ordinary comparison.
        if (CRYPTO_memcmp(expected.data(), code.data(), code.size()) == 0)
            return step;
    }
    return std::nullopt;
}

} // namespace zorna
