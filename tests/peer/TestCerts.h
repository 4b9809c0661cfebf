// Certificates and TLS helpers for the local test servers: a CA and the server certificates it
// signs, made at fixture start with the OpenSSL API. Nothing is read from or written to the
// machine's store.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qb::peer {

// A certificate and its private key, PEM-encoded.
struct CertAndKey {
  std::string certPem;
  std::string keyPem;
};

// A self-signed CA. Immutable after construction; thread-safe.
class TestCa {
 public:
  explicit TestCa(const std::string& commonName);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // False when the key or certificate could not be made.
  bool IsValid() const;
  const std::string& CertPem() const { return m_cert.certPem; }
  // Writes the CA certificate as a PEM file (the client's CA-file setting).
  bool WriteCertFile(const std::string& path) const;
  // A server certificate for these DNS names and IP addresses, signed by this CA, valid from
  // an hour ago until validSeconds from now (negative: expired); empty PEM texts on failure.
  CertAndKey IssueServer(const std::string& commonName, const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses, long validSeconds = 24 * 3600) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> m_keys;
  CertAndKey m_cert;
};

// A TLS 1.2+ server context that presents cert; nullptr on failure. The caller frees it.
SSL_CTX* NewTlsServerContext(const CertAndKey& cert);
// Writes all bytes on a TLS connection; false when a write fails.
bool WriteAllTls(SSL* ssl, const std::string& bytes);

}  // namespace qb::peer
