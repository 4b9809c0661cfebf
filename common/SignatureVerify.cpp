/*
 * Loads a public key from a PEM file and has OpenSSL check the signature over the whole data in
 * one call. The first step that fails sets why and ends the check; on success why stays as it was.
 * The deleters release the OpenSSL objects on every return.
 */
#include "common/SignatureVerify.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "platform/File.h"

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

bool VerifyDetachedSignature(const std::string& keyPath, std::string_view data, std::string_view signature,
                             std::string& why) {
  std::string pem;
  if (!qb::platform::ReadFileToString(keyPath, pem)) {
    why = "cannot read the key " + keyPath;
    return false;
  }
  // The BIO reads pem's memory without copying it, so pem must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    why = "no public key in " + keyPath;
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const int type = EVP_PKEY_get_base_id(key.get());
  // The Ed25519 and Ed448 schemes hash internally, and OpenSSL refuses a separate digest for them.
  const EVP_MD* md = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) {
    why = "cannot set up the check";
    return false;
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Errors can be negative, so only 1 may count as valid.
  if (ok != 1) {
    why = "the signature does not verify";
    return false;
  }
  return true;
}
