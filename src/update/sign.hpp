#pragma once
// Ed25519 signatures of update manifests: the panel verifies, the maker's tool signs.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorna::update {

inline constexpr std::string_view errBadPublicKey = "ungültiger öffentlicher Schlüssel";

// Standard base64 of a 32-byte Ed25519 public key, surrounding white space ignored.
Result<std::string> parsePublicKey(std::string_view text);

// True when `signature` (standard base64 of 64 bytes, surrounding white space ignored) is a
// plain Ed25519 signature of `message` under the 32-byte `publicKey`. Anything malformed is false.
bool verifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature);

// A new key pair for the maker: the private key as PEM (PKCS#8) and the public key in the form
// parsePublicKey reads.
struct KeyPair {
    std::string privatePem;
    std::string publicBase64;
};
Result<KeyPair> generateKey();

// The public key of a private key in PEM form, as parsePublicKey reads it.
Result<std::string> publicKeyOf(std::string_view privatePem);

// The signature of `message` under a private key in PEM form, as standard base64 text.
Result<std::string> sign(std::string_view privatePem, std::string_view message);

} // namespace zorna::update
