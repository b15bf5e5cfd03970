#include "web/cert.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "../temp_dir.hpp"
#include "core/crypto.hpp"
#include "core/file.hpp"

namespace zorna::web {
namespace {

namespace fs = std::filesystem;

class CertTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::chmod(root.c_str(), 0755), 0); }

    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    static X509Ptr readCert(const std::string& path) {
        auto text = readFile(path);
        EXPECT_TRUE(text);
        BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
        return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }

    test_support::TempDir scratch{"zorna-cert"};
    const std::string root = scratch.path;
    const std::string dir = root + "/etc/tls";
};

std::vector<std::string> pemTypes(const std::string& text) {
    std::vector<std::string> types;
    for (size_t at = text.find("-----BEGIN "); at != std::string::npos;
         at = text.find("-----BEGIN ", at + 1))
        types.push_back(text.substr(at + 11, text.find("-----", at + 11) - at - 11));
    return types;
}

TEST_F(CertTest, CreatesFilesWithTheirModesAndBlockTypes) {
    auto files = loadOrCreateCert(dir);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(files->certFile, dir + "/cert.pem");
    EXPECT_EQ(files->keyFile, dir + "/key.pem");
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(files->certFile), 0644u);
    EXPECT_EQ(modeOf(files->keyFile), 0600u);
    EXPECT_EQ(pemTypes(*readFile(files->certFile)), std::vector<std::string>{"CERTIFICATE"});
    EXPECT_EQ(pemTypes(*readFile(files->keyFile)), std::vector<std::string>{"EC PRIVATE KEY"});
}

TEST_F(CertTest, ExistingDirectoryKeepsItsMode) {
    ASSERT_TRUE(makeDirs(dir, 0750));
    ASSERT_TRUE(loadOrCreateCert(dir));
    EXPECT_EQ(modeOf(dir), 0750u);
}

TEST_F(CertTest, Fields) {
    auto files = loadOrCreateCert(dir);
    ASSERT_TRUE(files);
    X509Ptr cert = readCert(files->certFile);
    ASSERT_TRUE(cert);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

    // Serial: non-negative, below 2^62.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), 62);
    BN_free(serial);

    // Self-signed with ECDSA SHA-256 on a P-256 key.
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    ASSERT_TRUE(pub);
    char group[64] = {};
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &len), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert.get(), pub), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())),
              0);

    // Subject: organisation and the host name as common name.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    char text[256] = {};
    X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_organizationName, text, sizeof text), 0);
    EXPECT_STREQ(text, "Zorna");
    ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_commonName, text, sizeof text), 0);
    EXPECT_STREQ(text, host);

    // Validity: one hour back, ten years ahead to the same date and time.
    const time_t now = std::time(nullptr);
    std::tm notBefore{}, notAfter{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &notBefore), 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &notAfter), 1);
    const time_t from = ::timegm(&notBefore);
    EXPECT_LE(std::abs(static_cast<long>(from - (now - 3600))), 5);
    EXPECT_EQ(notAfter.tm_year, notBefore.tm_year + 10);
    if (!(notBefore.tm_mon == 1 && notBefore.tm_mday == 29)) {
        EXPECT_EQ(notAfter.tm_mon, notBefore.tm_mon);
        EXPECT_EQ(notAfter.tm_mday, notBefore.tm_mday);
    }
    EXPECT_EQ(notAfter.tm_hour, notBefore.tm_hour);
    EXPECT_EQ(notAfter.tm_min, notBefore.tm_min);
    EXPECT_EQ(notAfter.tm_sec, notBefore.tm_sec);

    // Usages: digital signature only, server authentication only, not a CA.
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    int crit = -1;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert.get(), NID_basic_constraints, &crit, nullptr));
    EXPECT_FALSE(bc && bc->ca);
    BASIC_CONSTRAINTS_free(bc);

    // Names: DNS host name and localhost, then localIps() in order.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(names);
    std::vector<std::string> dns, ips;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_DNS) {
            dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                             ASN1_STRING_length(gn->d.dNSName));
        } else if (gn->type == GEN_IPADD) {
            ips.emplace_back(reinterpret_cast<const char*>(gn->d.iPAddress->data),
                             gn->d.iPAddress->length);
        }
    }
    GENERAL_NAMES_free(names);
    EXPECT_EQ(dns, (std::vector<std::string>{host, "localhost"}));
    // Compared as raw address bytes: 4 for IPv4, 16 for IPv6.
    std::vector<std::string> want;
    for (const std::string& ip : localIps()) {
        ASN1_OCTET_STRING* os = a2i_IPADDRESS(ip.c_str());
        ASSERT_TRUE(os) << ip;
        want.emplace_back(reinterpret_cast<const char*>(os->data), os->length);
        ASN1_OCTET_STRING_free(os);
    }
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want[0], std::string("\x7f\x00\x00\x01", 4));
    EXPECT_EQ(ips, want);
}

TEST_F(CertTest, SerialsDiffer) {
    ASSERT_TRUE(loadOrCreateCert(dir));
    X509Ptr first = readCert(dir + "/cert.pem");
    fs::remove(dir + "/cert.pem");
    ASSERT_TRUE(loadOrCreateCert(dir));
    X509Ptr second = readCert(dir + "/cert.pem");
    EXPECT_NE(
        ASN1_INTEGER_cmp(X509_get0_serialNumber(first.get()), X509_get0_serialNumber(second.get())),
        0);
}

TEST_F(CertTest, ReusesAWorkingPairAndReplacesABrokenOne) {
    ASSERT_TRUE(loadOrCreateCert(dir));
    const std::string cert = *readFile(dir + "/cert.pem"), key = *readFile(dir + "/key.pem");
    ASSERT_TRUE(loadOrCreateCert(dir));
    EXPECT_EQ(*readFile(dir + "/cert.pem"), cert);
    EXPECT_EQ(*readFile(dir + "/key.pem"), key);

    // Each way the pair can be unusable makes a new one, key included.
    struct Breakage {
        const char* what;
        std::function<void()> apply;
    };
    const std::string otherDir = root + "/other";
    ASSERT_TRUE(loadOrCreateCert(otherDir));
    const Breakage breakages[] = {
        {"cert.pem missing", [&] { fs::remove(dir + "/cert.pem"); }},
        {"key.pem missing", [&] { fs::remove(dir + "/key.pem"); }},
        {"cert.pem not PEM", [&] { ASSERT_TRUE(writeFileAtomic(dir + "/cert.pem", "junk\n")); }},
        {"key.pem empty", [&] { ASSERT_TRUE(writeFileAtomic(dir + "/key.pem", "")); }},
        {"key of another pair",
         [&] {
             fs::copy_file(otherDir + "/key.pem", dir + "/key.pem",
                           fs::copy_options::overwrite_existing);
         }},
    };
    for (const Breakage& b : breakages) {
        const std::string before = *readFile(dir + "/cert.pem");
        b.apply();
        auto files = loadOrCreateCert(dir);
        ASSERT_TRUE(files) << b.what;
        EXPECT_TRUE(loadCertPair(*files)) << b.what;
        EXPECT_NE(*readFile(dir + "/cert.pem"), before) << b.what;
        EXPECT_EQ(modeOf(dir + "/key.pem"), 0600u) << b.what;
    }
}

TEST(LocalIPs, LoopbackFirstThenNoOtherLoopback) {
    auto ips = localIps();
    ASSERT_FALSE(ips.empty());
    EXPECT_EQ(ips[0], "127.0.0.1");
    for (size_t i = 1; i < ips.size(); ++i) {
        EXPECT_FALSE(ips[i].starts_with("127.")) << ips[i];
        EXPECT_NE(ips[i], "::1");
    }
}

} // namespace
} // namespace zorna::web
