/*
 * Turns a secret into storable text and back with OpenSSL's authenticated encryption. Both
 * directions fetch the key through MachineKey, which keeps it in memory behind a lock, and then
 * work on a cipher context of their own. Nonce and tag travel inside the text, so opening needs
 * nothing but the text and the same key. The caller's output is written only after every step has
 * succeeded, and the local copy of the key is wiped on success and failure alike.
 */
#include "common/SecretSeal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "platform/Hex.h"
#include "platform/Registry.h"
#include "trace/Trace.h"

using qb::platform::SecretKeyResult;

namespace {

constexpr std::string_view kPrefix = "gcm1:";
constexpr size_t kKeyBytes = 32;
// 12 bytes is OpenSSL's default nonce length for GCM, so no call sets it; another size would need
// one in both directions.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The installation's key, read once per key file.
bool MachineKey(std::string& key) {
  static std::mutex lock;
  static std::string cachedPath;  // guarded by lock
  static std::string cachedKey;   // guarded by lock
  std::lock_guard guard(lock);
  const std::string path = qb::platform::MachineSecretKeyPath();
  // A changed path loads the key anew. A failed load is not remembered, so the next call tries
  // again, and a key cached for another path is not handed out instead.
  if (path != cachedPath || cachedKey.empty()) {
    std::string loaded;
    const SecretKeyResult rc = qb::platform::LoadMachineSecretKey(kKeyBytes, loaded);
    if (rc == SecretKeyResult::kUnsafe) {
      tbdprintf(TB_ERROR,
                "SecretSeal, key file %s refused: not a regular file of this user with mode 0600; "
                "no secret is sealed or opened\n",
                path.c_str());
    } else if (rc == SecretKeyResult::kDamaged) {
      tbdprintf(TB_ERROR, "SecretSeal, key file %s is damaged; no secret is sealed or opened\n",
                path.c_str());
    }
    if (rc != SecretKeyResult::kOk) return false;
    // The old key is wiped before the assignment can release its buffer.
    OPENSSL_cleanse(cachedKey.data(), cachedKey.size());
    cachedKey = std::move(loaded);
    cachedPath = path;
  }
  key = cachedKey;
  return true;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

bool SealSecret(std::string_view plain, std::string& sealed) {
  std::string key;
  if (!MachineKey(key)) return false;
  // The nonce must be fresh for each call, since GCM loses its protection when one repeats under
  // the same key. Sealing the same text twice therefore gives different results.
  std::string nonce(kNonceBytes, '\0'), tag(kTagBytes, '\0');
  std::string cipher(plain.size() + kTagBytes, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, tail = 0;
  bool ok = ctx && RAND_bytes(Bytes(nonce), static_cast<int>(nonce.size())) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key),
                               Bytes(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), Bytes(cipher), &len, Bytes(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), Bytes(cipher) + len, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                tag.data()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return false;
  cipher.resize(static_cast<size_t>(len + tail));
  // A 5-byte secret gives 12 + 5 + 16 = 33 bytes, so 66 hex digits after the 5 characters of the
  // prefix.
  sealed = std::string(kPrefix) + qb::platform::ToHex(nonce + cipher + tag);
  return true;
}

bool OpenSealedSecret(std::string_view sealed, std::string& plain) {
  std::string raw;
  // The minimum of 28 bytes keeps the subtractions below from wrapping; exactly 28 is a sealed
  // empty secret.
  if (sealed.substr(0, kPrefix.size()) != kPrefix ||
      !qb::platform::FromHex(sealed.substr(kPrefix.size()), raw) || raw.size() < kNonceBytes + kTagBytes) {
    return false;
  }
  std::string key;
  if (!MachineKey(key)) return false;
  std::string_view all(raw);
  std::string_view nonce = all.substr(0, kNonceBytes);
  std::string_view cipher = all.substr(kNonceBytes, all.size() - kNonceBytes - kTagBytes);
  std::string tag(all.substr(all.size() - kTagBytes));
  std::string out(cipher.size() + kTagBytes, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, tail = 0;
  // The tag has to be set before the final step, which compares it. Until that step succeeds, the
  // bytes in out are unverified and must not reach the caller.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key),
                               Bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, Bytes(cipher),
                              static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + len, &tail) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  out.resize(static_cast<size_t>(len + tail));
  plain = std::move(out);
  return true;
}

void WipeSecret(std::string& secret) {
  // Wiping comes before clear(), after which the size would be 0 and nothing would be overwritten.
  // Other copies of the secret are not touched.
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}
