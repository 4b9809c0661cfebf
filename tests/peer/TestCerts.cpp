/*
 * Makes a certificate authority in memory with OpenSSL, issues server certificates from it and
 * loads them into TLS contexts. The TestCa constructor builds the self-signed CA, IssueServer
 * signs a fresh key's certificate with the CA's key, and NewTlsServerContext takes the resulting
 * PEM pair. NewCert returns its certificate unsigned, so callers can add extensions before they
 * call Sign. If making the CA fails it holds no certificate, IsValid is false and IssueServer
 * returns an empty pair.
 */
#include "TestCerts.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace qb::peer {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey NewKey() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// value is in OpenSSL's configuration syntax. Values such as "hash" are computed from the
// certificates in the context, so the public key has to be set first. X509_add_ext stores a copy,
// so the extension is freed whether or not it was added.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) return false;
  const bool ok = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

// A certificate for key, valid from an hour ago until validSeconds from now; issuer nullptr
// makes it self-signed.
Cert NewCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, long validSeconds = 24 * 3600) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so the serial stays a positive eight-byte DER integer: 0xF3 becomes 0x73.
  // With the bit set, DER would need an extra zero byte in front.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // The version field counts from zero: 2 is X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // A negative validSeconds gives an expired certificate: -60 makes it valid from an hour ago
  // until a minute ago.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Sets a copy of the name, so the CN must already be in it. name points into the certificate
  // itself, which is why adding the entry changed the subject directly.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // "keyid:always" takes the issuer's subject key identifier and fails if there is none; a CA made
  // here got its own from this same call.
  if (!AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash") ||
      (issuer && !AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always"))) {
    return nullptr;
  }
  return cert;
}

// The signature covers the extensions, so this has to be the last change to the certificate.
// X509_sign returns the signature's size, or 0 on failure.
bool Sign(X509* cert, EVP_PKEY* key) { return X509_sign(cert, key, EVP_sha256()) > 0; }

std::string CertToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so it is copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string KeyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so NewTlsServerContext can load it with no
  // passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

struct TestCa::Keys {
  Pkey key;
  Cert cert;
};

TestCa::TestCa(const std::string& commonName) : m_keys(std::make_unique<Keys>()) {
  m_keys->key = NewKey();
  if (!m_keys->key) return;
  Cert cert = NewCert(m_keys->key.get(), commonName, nullptr);
  if (!cert || !AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !Sign(cert.get(), m_keys->key.get())) {
    return;
  }
  // Stored only once signed, so a failure at any earlier step leaves cert null, which is what
  // IsValid tests.
  m_keys->cert = std::move(cert);
  m_cert.certPem = CertToPem(m_keys->cert.get());
  m_cert.keyPem = KeyToPem(m_keys->key.get());
}

// Defined after Keys, because destroying m_keys needs the complete type.
TestCa::~TestCa() = default;

bool TestCa::IsValid() const { return m_keys->cert != nullptr; }

bool TestCa::WriteCertFile(const std::string& path) const {
  if (!IsValid()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << m_cert.certPem;
  return static_cast<bool>(out);
}

CertAndKey TestCa::IssueServer(const std::string& commonName, const std::vector<std::string>& dnsNames,
                               const std::vector<std::string>& ipAddresses, long validSeconds) const {
  if (!IsValid()) return {};
  Pkey key = NewKey();
  if (!key) return {};
  Cert cert = NewCert(key.get(), commonName, m_keys->cert.get(), validSeconds);
  std::string names;
  // Builds OpenSSL's comma-separated form: DNS names a and b with IP c give "DNS:a,DNS:b,IP:c".
  // With both lists empty the extension is left out.
  for (const std::string& dns : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  X509* signer = m_keys->cert.get();
  if (!cert || !AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") ||
      (!names.empty() && !AddExtension(cert.get(), signer, NID_subject_alt_name, names)) ||
      !Sign(cert.get(), m_keys->key.get())) {
    return {};
  }
  return {CertToPem(cert.get()), KeyToPem(key.get())};
}

// The caller owns the returned context and frees it with SSL_CTX_free; null means that the context
// could not be made or the PEM pair not loaded.
SSL_CTX* NewTlsServerContext(const CertAndKey& cert) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A read takes what has arrived, not a record's header and then its body.
  SSL_CTX_set_read_ahead(context, 1);
  BIO* certBio = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
  X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  // The certificate goes in first, so that loading the key fails if the two do not match. The
  // context keeps its own references, so both locals are freed on either path.
  const bool ok = x509 && key && SSL_CTX_use_certificate(context, x509) == 1 &&
                  SSL_CTX_use_PrivateKey(context, key) == 1;
  X509_free(x509);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!ok) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// Advances by what each write took until everything is out. Any failed write ends it, including a
// non-blocking socket that would have to wait, so it suits blocking ones. Empty input succeeds
// without a write.
bool WriteAllTls(SSL* ssl, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = 0;
    if (SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &n) != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace qb::peer
