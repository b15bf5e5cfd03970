#pragma once
// The panel's own self-signed TLS certificate in <Etc>/tls.
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zorna::web {

struct CertFiles {
    std::string certFile; // cert.pem: one CERTIFICATE block, mode 0644 when created
    std::string keyFile;  // key.pem: one EC PRIVATE KEY block (SEC 1), mode 0600 when created
};

// Uses the pair in `dir` when both files load and belong together, whatever their expiry,
// names or addresses. Otherwise logs that it creates one, makes `dir` (0700) when missing,
// writes a new ECDSA P-256 certificate for the host name, "localhost" and localIps(), and
// loads it again.
Result<CertFiles> loadOrCreateCert(const std::string& dir);

// The checks of the first step: both files readable as PEM, the key matching the certificate.
Result<> loadCertPair(const CertFiles& files);

// 127.0.0.1, then every interface address the system lists, in its order, without loopback
// ones (127.0.0.0/8, ::1). Just 127.0.0.1 when the interfaces cannot be listed.
std::vector<std::string> localIps();

} // namespace zorna::web
