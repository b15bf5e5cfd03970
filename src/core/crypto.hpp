#pragma once
// The cryptographic primitives the system needs, all from OpenSSL, and RAII owners for its objects.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/error.hpp"

namespace zorna {

template <auto Free> struct OpenSslDeleter {
    template <class T> void operator()(T* p) const { Free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslDeleter<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;

// The last OpenSSL error of this thread as text, for error messages.
std::string openSslError();

// Bytes from the system's secure random source; fails only when OpenSSL cannot seed itself.
Result<std::string> randomBytes(size_t count);
// `length` letters and digits from the same source, each equally likely: the passwords the
// agent makes for databases and SFTP logins.
Result<std::string> randomPassword(size_t length);
// `length` characters of `alphabet` (1 to 256 distinct bytes), each equally likely.
Result<std::string> randomText(std::string_view alphabet, size_t length);

std::string sha256(std::string_view data); // 32 raw bytes
std::string sha1(std::string_view data);   // 20 raw bytes

// Incremental SHA-256 for data read in pieces.
class Sha256 {
public:
    Sha256();
    void update(std::string_view data);
    std::string finish(); // 32 raw bytes
private:
    EvpMdCtxPtr ctx_;
};

std::string hexLower(std::string_view bytes);
std::string base64Encode(std::string_view bytes, bool padding = true);
// Standard alphabet; padding required when `padding` is true, refused otherwise.
Result<std::string> base64Decode(std::string_view text, bool padding = true);

// Constant-time comparison of two byte strings (length is not secret).
bool constantTimeEqual(std::string_view a, std::string_view b);

} // namespace zorna
