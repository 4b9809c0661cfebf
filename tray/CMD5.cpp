/*
 * Computes an MD5 digest with OpenSSL and its lowercase hex text; m_computed is set only after
 * every step succeeded, and a null text computes nothing.
 */
#include "tray/CMD5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

CMD5::CMD5(const char* text) {
  if (text) Compute(text);
}

CMD5::CMD5(std::string_view bytes) { Compute(bytes); }

void CMD5::Compute(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int size = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), m_digest, &size) != 1 || size != sizeof m_digest) {
    return;
  }
  // Each write's terminator is overwritten by the next pair, so m_hex needs 33 bytes.
  for (size_t i = 0; i < sizeof m_digest; ++i) std::snprintf(m_hex + 2 * i, 3, "%02x", m_digest[i]);
  m_computed = true;
}
