// Checks a detached signature of downloaded data against a public key kept in a PEM file.
// RSA and EC keys sign a SHA-256 digest; Ed25519 keys sign the data itself. Thread-safe.
#pragma once

#include <string>
#include <string_view>

// True when signature is a valid signature of data by the key in the PEM file at keyPath.
// False, with why set, when the key cannot be read or the signature does not verify.
bool VerifyDetachedSignature(const std::string& keyPath, std::string_view data, std::string_view signature,
                             std::string& why);
