// Sealing of stored secrets: AES-256-GCM under the random per-installation key that lives in
// a 0600 file beside the machine hive. The sealed form is text: "gcm1:" and the hex of the
// 12-byte nonce, the cipher text and the 16-byte tag. Thread-safe.
#pragma once

#include <string>
#include <string_view>

// False when the key cannot be had; nothing is sealed then.
bool SealSecret(std::string_view plain, std::string& sealed);

// False for any text SealSecret did not make under this installation's key.
bool OpenSealedSecret(std::string_view sealed, std::string& plain);

// Overwrites the bytes of a secret held in memory, then empties it.
void WipeSecret(std::string& secret);
