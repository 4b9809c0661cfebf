/*
 * Packs a file system id, a handle type and a handle into one byte string and reads each back from
 * its fixed offset.
 */
#include "platform/FilterEvent.h"

#include "platform/ByteOrder.h"

namespace qb::platform {

namespace {
constexpr size_t kFsidBytes = 8;
constexpr size_t kTypeBytes = 4;
constexpr size_t kHeaderBytes = kFsidBytes + kTypeBytes;
}  // namespace

FilterObjectId::FilterObjectId(uint64_t fsid, int32_t handleType, const void* handle,
                               size_t handleBytes) {
  // An 8-byte handle gives a 20-byte key: fsid in bytes 0 to 7, type in 8 to 11, handle in 12 to
  // 19.
  m_key.resize(kHeaderBytes + handleBytes);
  auto* p = reinterpret_cast<uint8_t*>(m_key.data());
  StoreLe64(p, fsid);
  StoreLe32(p + kFsidBytes, static_cast<uint32_t>(handleType));
  if (handleBytes) m_key.replace(kHeaderBytes, handleBytes, static_cast<const char*>(handle), handleBytes);
}

uint64_t FilterObjectId::Fsid() const {
  // An fsid of 0 does not prove the id empty; Empty tells.
  return Empty() ? 0 : LoadLe64(reinterpret_cast<const uint8_t*>(m_key.data()));
}

int32_t FilterObjectId::HandleType() const {
  return Empty() ? 0 : static_cast<int32_t>(LoadLe32(reinterpret_cast<const uint8_t*>(m_key.data()) + kFsidBytes));
}

const uint8_t* FilterObjectId::Handle() const {
  // Points into m_key, so it lasts only while this id lives unchanged.
  return reinterpret_cast<const uint8_t*>(m_key.data()) + kHeaderBytes;
}

size_t FilterObjectId::HandleBytes() const { return Empty() ? 0 : m_key.size() - kHeaderBytes; }

}  // namespace qb::platform
