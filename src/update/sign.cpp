/*
 * Creates Ed25519 keys, signs with them and verifies signatures through OpenSSL's EVP interface.
 * Private keys come in as PEM through loadPrivate, which refuses other key types; public keys and
 * signatures leave as base64 text. parsePublicKey turns that text back into the 32 raw bytes that
 * verifySignature expects, so it has to run first. OpenSSL handles sit in owning pointers, so an
 * early return releases them.
 */
#include "update/sign.hpp"

#include <openssl/pem.h>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace zorna::update {
namespace {

constexpr size_t publicKeySize = 32;
constexpr size_t signatureSize = 64;

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

Result<EvpPkeyPtr> loadPrivate(std::string_view pem) {
    // The BIO reads the caller's bytes in place without copying, so `pem` has to outlive it, which
    // it does within this function.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return fail("Speicher für den Schlüssel fehlt: " + openSslError());
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // PEM can carry other kinds of key, such as RSA, which would load without complaint; the type
    // is checked here so that callers can rely on the 32 and 64 byte sizes.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail("kein Ed25519-Schlüssel im PEM-Format");
    return key;
}

Result<std::string> rawPublic(EVP_PKEY* key) {
    std::string raw(publicKeySize, '\0');
    size_t len = raw.size();
    // `len` goes in as the room available and comes back as the bytes written, hence the second
    // comparison.
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
        len != publicKeySize)
        return fail("öffentlicher Schlüssel nicht lesbar: " + openSslError());
    return base64Encode(raw);
}

} // namespace

Result<std::string> parsePublicKey(std::string_view text) {
    auto raw = base64Decode(trimSpace(text));
    if (!raw || raw->size() != publicKeySize)
        return fail(std::string(errBadPublicKey));
    return std::move(*raw);
}

bool verifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature) {
    if (publicKey.size() != publicKeySize)
        return false;
    auto sig = base64Decode(trimSpace(signature));
    if (!sig || sig->size() != signatureSize)
        return false;
    EvpPkeyPtr key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx)
        return false;
    // Ed25519 takes no digest: the message is verified whole, without pre-hashing or context.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // The result is 1 for a match, 0 for a mismatch and may be negative for other errors, so it is
    // compared with 1; read as a truth value, a negative result would count as valid.
    return EVP_DigestVerify(ctx.get(), bytes(*sig), sig->size(), bytes(message), message.size()) ==
           1;
}

Result<KeyPair> generateKey() {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return fail("Schlüssel nicht erzeugt: " + openSslError());
    // Takes ownership right after generation, so the failures below release the key.
    EvpPkeyPtr key(raw);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail("Schlüssel nicht geschrieben: " + openSslError());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out below while the BIO
    // still lives.
    long len = BIO_get_mem_data(bio.get(), &data);
    KeyPair pair;
    pair.privatePem.assign(data, static_cast<size_t>(len));
    pair.publicBase64 = TRY(rawPublic(key.get()));
    return pair;
}

Result<std::string> publicKeyOf(std::string_view privatePem) {
    EvpPkeyPtr key = TRY(loadPrivate(privatePem));
    return rawPublic(key.get());
}

Result<std::string> sign(std::string_view privatePem, std::string_view message) {
    EvpPkeyPtr key = TRY(loadPrivate(privatePem));
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::string sig(signatureSize, '\0');
    size_t len = sig.size();
    // Ed25519 hashes internally, so the digest argument has to be null; naming one makes the
    // initialisation fail.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       bytes(message), message.size()) != 1 ||
        len != signatureSize)
        return fail("Signieren fehlgeschlagen: " + openSslError());
    return base64Encode(sig);
}

} // namespace zorna::update
