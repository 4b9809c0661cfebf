// Windows-style file attribute bits computed from lstat (never following a link).
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace qb::platform {

constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrSystem = 0x04;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrDevice = 0x40;
constexpr uint32_t kAttrReparsePoint = 0x400;
constexpr uint32_t kAttrVirtual = 0x10000;
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// A backed-up version's attributes carry its POSIX mode (the permission, set-id and sticky
// bits, 07777) in bits 17 to 28 above the attribute bits, and kAttrModeRecorded says so; the
// value stays a positive 32-bit number, so catalogue files and the server keep it as before.
constexpr uint32_t kAttrModeRecorded = 0x20000000;
constexpr int kAttrModeShift = 17;
// attributes with mode recorded above them.
constexpr uint32_t AttributesWithMode(uint32_t attributes, uint32_t mode) {
  return (attributes & ((1u << kAttrModeShift) - 1)) | ((mode & 07777u) << kAttrModeShift) | kAttrModeRecorded;
}
// Whether attributes carry a mode; mode receives it.
constexpr bool ModeOfAttributes(uint32_t attributes, uint32_t& mode) {
  if ((attributes & kAttrModeRecorded) == 0 || attributes == kInvalidAttributes) return false;
  mode = (attributes >> kAttrModeShift) & 07777u;
  return true;
}

// The attribute bits of the object at path, or kInvalidAttributes when it cannot be
// examined (errno set).
uint32_t FileAttributesOf(const std::string& path);

// The bits for an lstat mode and the object's name (its last path component).
uint32_t AttributesFromMode(uint32_t mode, const std::string& name);

// Whether FileAttributesOf(path) would hold kAttrHidden if the object can be examined: the
// bit depends on the name alone, so this needs no system call.
bool HiddenByName(const std::string& path);

}  // namespace qb::platform
