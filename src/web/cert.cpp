// The panel's self-signed certificate: loaded from <Etc>/tls, created there when missing.
#include "web/cert.hpp"

#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/crypto.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"

namespace zorna::web {
namespace {

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpenSslDeleter<ASN1_INTEGER_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, OpenSslDeleter<GENERAL_NAME_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpenSslDeleter<ASN1_BIT_STRING_free>>;
using Ia5StringPtr = std::unique_ptr<ASN1_IA5STRING, OpenSslDeleter<ASN1_IA5STRING_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<ASN1_OCTET_STRING_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, OpenSslDeleter<EXTENDED_KEY_USAGE_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, OpenSslDeleter<OSSL_ENCODER_CTX_free>>;

// Setting the start back an hour lets a client whose clock runs a little slow accept a certificate
// made just now.
constexpr long validBackSeconds = 3600;
constexpr int validYears = 10;

// Call it right after the failing OpenSSL call, while that call's error is still the one to be
// reported.
Error sslError(std::string_view what) {
    return Error(fmt::format("{}: {}", what, openSslError()));
}

// The BIO reads straight from `data` without copying it, so the buffer must outlive the BIO.
// loadCertPair keeps both texts in named locals for that reason. Null when OpenSSL cannot allocate
// it.
BioPtr memoryBio(std::string_view data) {
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// BIO_get_mem_data hands out the BIO's own buffer, which has no terminating zero. Copying exactly
// `n` bytes gives a string that outlives the BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// `sa` must be AF_INET or AF_INET6, since whatever is not AF_INET is read as an IPv6 address.
// localIps() checks the family first, in the same condition.
bool isLoopback(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

// Empty when the system gives no name; the certificate then has no CN and no DNS name besides
// "localhost".
std::string hostName() {
    // The buffer starts zeroed and gethostname may fill all but its last byte, so even a truncated
    // name stays terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

Result<GeneralNamePtr> dnsName(std::string_view name) {
    Ia5StringPtr text(ASN1_IA5STRING_new());
    if (!text || !ASN1_STRING_set(text.get(), name.data(), static_cast<int>(name.size())))
        return std::unexpected(sslError("DNS-Name"));
    GeneralNamePtr gn(GENERAL_NAME_new());
    if (!gn)
        return std::unexpected(sslError("DNS-Name"));
    // set0 takes ownership of the string, hence release(): it is then freed once, together with
    // the general name.
    GENERAL_NAME_set0_value(gn.get(), GEN_DNS, text.release());
    return gn;
}

Result<GeneralNamePtr> ipName(const std::string& ip) {
    OctetStringPtr octets(a2i_IPADDRESS(ip.c_str()));
    if (!octets)
        return std::unexpected(sslError("IP-Adresse " + ip));
    GeneralNamePtr gn(GENERAL_NAME_new());
    if (!gn)
        return std::unexpected(sslError("IP-Adresse " + ip));
    GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, octets.release());
    return gn;
}

Result<> addNames(X509* cert, const std::string& host) {
    GeneralNamesPtr names(GENERAL_NAMES_new());
    if (!names)
        return std::unexpected(sslError("Namen"));
    // Takes the builder's Result as it is, so a name that could not be built and a failed push
    // leave by the same path.
    auto push = [&](Result<GeneralNamePtr> gn) -> Result<> {
        if (!gn)
            return std::unexpected(gn.error());
        // The pointer is released after the push has succeeded; on failure `gn` still owns the
        // name and frees it.
        if (!sk_GENERAL_NAME_push(names.get(), gn->get()))
            return std::unexpected(sslError("Namen"));
        (void)gn->release(); // the stack owns it now
        return {};
    };
    if (!host.empty())
        TRY(push(dnsName(host)));
    TRY(push(dnsName("localhost")));
    for (const std::string& ip : localIps())
        TRY(push(ipName(ip)));
    // The names are encoded into the certificate, so the stack stays ours and is freed on return.
    // The 0 marks the extension as not critical, and X509V3_ADD_DEFAULT fails if one of this kind
    // is already there.
    if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT))
        return std::unexpected(sslError("subjectAltName"));
    return {};
}

Result<> addUsages(X509* cert) {
    BitStringPtr usage(ASN1_BIT_STRING_new());
    // An ECDSA key does nothing but sign in the TLS handshake, so this one bit is enough.
    if (!usage || !ASN1_BIT_STRING_set_bit(usage.get(), 0, 1)) // digitalSignature
        return std::unexpected(sslError("keyUsage"));
    // The 1 marks the extension as critical: a client must respect it or reject the certificate.
    if (!X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT))
        return std::unexpected(sslError("keyUsage"));

    EkuPtr eku(sk_ASN1_OBJECT_new_null());
    // This object comes from OpenSSL's built-in table, so the stack may hold it without a copy;
    // freeing the stack leaves it alone.
    ASN1_OBJECT* serverAuth = OBJ_nid2obj(NID_server_auth);
    if (!eku || !serverAuth || !sk_ASN1_OBJECT_push(eku.get(), serverAuth))
        return std::unexpected(sslError("extendedKeyUsage"));
    if (!X509_add1_ext_i2d(cert, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT))
        return std::unexpected(sslError("extendedKeyUsage"));
    return {};
}

// A random serial number from 0 up to, not including, 2^62.
Result<> setSerial(X509* cert) {
    std::string bytes = TRY(randomBytes(8));
    // BN_bin2bn reads the first byte as the most significant, so clearing its top two bits bounds
    // the number: 0xff becomes 0x3f. The serial also stays positive and fits in 8 bytes when
    // encoded.
    bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) & 0x3f);
    BignumPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), 8, nullptr));
    if (!bn)
        return std::unexpected(sslError("Seriennummer"));
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!serial || !X509_set_serialNumber(cert, serial.get()))
        return std::unexpected(sslError("Seriennummer"));
    return {};
}

// From one hour ago to the same date and time ten years later.
Result<> setValidity(X509* cert) {
    const time_t from = std::time(nullptr) - validBackSeconds;
    std::tm tm{};
    (void)::gmtime_r(&from, &tm);
    // Counting in calendar years keeps leap days from shifting the date. timegm normalises a day
    // that does not exist: 29 February 2028 plus ten years becomes 1 March 2038.
    tm.tm_year += validYears;
    const time_t to = ::timegm(&tm);
    if (!ASN1_TIME_set(X509_getm_notBefore(cert), from) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert), to))
        return std::unexpected(sslError("Gültigkeit"));
    return {};
}

Result<> setSubject(X509* cert, const std::string& host) {
    // This points into the certificate itself, so each entry added below changes the subject
    // directly.
    X509_NAME* name = X509_get_subject_name(cert);
    const std::string org(build::displayName);
    auto add = [&](const char* field, const std::string& value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                          -1, 0) == 1;
    };
    if (!add("O", org) || (!host.empty() && !add("CN", host)))
        return std::unexpected(sslError("Inhaber"));
    // Issuer equal to subject is what makes the certificate self-issued. The name is copied, so
    // this has to follow the last entry.
    if (!X509_set_issuer_name(cert, name))
        return std::unexpected(sslError("Aussteller"));
    return {};
}

// Both texts are complete in memory before loadOrCreateCert writes a file, so a failure in
// createPair leaves the files on disk as they were.
struct Pem {
    std::string cert, key;
};

Result<Pem> createPair() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        return std::unexpected(sslError("Schlüssel erzeugen"));
    X509Ptr cert(X509_new());
    // Extensions, which addUsages and addNames add, are allowed in version 3 certificates alone.
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3))
        return std::unexpected(sslError("Zertifikat"));
    // Read once, so that the CN and the DNS name agree.
    const std::string host = hostName();
    TRY(setSerial(cert.get()));
    TRY(setSubject(cert.get(), host));
    TRY(setValidity(cert.get()));
    if (!X509_set_pubkey(cert.get(), key.get()))
        return std::unexpected(sslError("öffentlicher Schlüssel"));
    TRY(addUsages(cert.get()));
    TRY(addNames(cert.get(), host));
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it. X509_sign returns the signature's length, so success is a positive number,
    // not just 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return std::unexpected(sslError("Signatur"));

    Pem pem;
    BioPtr certBio(BIO_new(BIO_s_mem()));
    if (!certBio || !PEM_write_bio_X509(certBio.get(), cert.get()))
        return std::unexpected(sslError("cert.pem"));
    pem.cert = bioText(certBio.get());

    // "type-specific" gives the SEC 1 form, the "EC PRIVATE KEY" block.
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // No cipher is set on the encoder, so the key is written unencrypted and loads without a
    // passphrase.
    EncoderCtxPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM",
                                                    "type-specific", nullptr));
    if (!keyBio || !enc || !OSSL_ENCODER_to_bio(enc.get(), keyBio.get()))
        return std::unexpected(sslError("key.pem"));
    pem.key = bioText(keyBio.get());
    return pem;
}

// A umask of 0077 would turn a requested 0644 into 0600; the chmod restores it.
Result<> writeWithMode(const std::string& path, std::string_view content, mode_t mode) {
    TRY(writeFileAtomic(path, content, {.mode = mode}));
    // The umask may have taken bits away from the mode asked for.
    if (::chmod(path.c_str(), mode) != 0)
        return std::unexpected(errnoError(errno, "chmod " + path));
    return {};
}

} // namespace

Result<> loadCertPair(const CertFiles& files) {
    std::string certText = TRY(readFile(files.certFile));
    std::string keyText = TRY(readFile(files.keyFile));
    BioPtr certBio = memoryBio(certText);
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        return std::unexpected(sslError(files.certFile));
    BioPtr keyBio = memoryBio(keyText);
    EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                          : nullptr);
    if (!key)
        return std::unexpected(sslError(files.keyFile));
    // Compares the public key in the certificate with the one belonging to the private key.
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return std::unexpected(sslError("Schlüssel passt nicht zum Zertifikat"));
    return {};
}

Result<CertFiles> loadOrCreateCert(const std::string& dir) {
    CertFiles files{joinPath(dir, "cert.pem"), joinPath(dir, "key.pem")};
    // Any failure counts as "no usable pair": a missing file, broken PEM or a key that does not
    // match. Both files are then replaced.
    if (loadCertPair(files))
        return files;
    // The failed attempt may leave entries in OpenSSL's error queue, which a later error message
    // could otherwise pick up.
    ERR_clear_error();

    logf("Erzeuge selbstsigniertes Zertifikat in {}", dir);
    TRY(makeDirs(dir, 0700));
    Pem pem = TRY(createPair());
    // If the process stops between the two writes, the new certificate does not match the old or
    // missing key, so the next call fails the check and makes a fresh pair.
    TRY(writeWithMode(files.certFile, pem.cert, 0644));
    TRY(writeWithMode(files.keyFile, pem.key, 0600));
    TRY(loadCertPair(files));
    return files;
}

std::vector<std::string> localIps() {
    std::vector<std::string> ips{"127.0.0.1"};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return ips;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        const sockaddr* sa = ifa->ifa_addr;
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) || isLoopback(sa))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr =
            sa->sa_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        // inet_ntop writes no scope suffix such as "%eth0", so a link-local address stays in a
        // form ipName can parse.
        if (::inet_ntop(sa->sa_family, addr, text, sizeof text))
            ips.emplace_back(text);
    }
    ::freeifaddrs(list);
    return ips;
}

} // namespace zorna::web
