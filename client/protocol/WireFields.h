// Field-by-field writing and reading of message bodies: each call is skipped once an earlier
// field failed, and Result() answers the first failure (0 when every field went through).
// Used by one thread at a time, like the stream under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/comm/CStreamBase.h"
#include "client/protocol/CFileVersion.h"
#include "common/CLineText.h"

namespace QuilletBackup_Client {

class CFieldWriter {
 public:
  explicit CFieldWriter(Brellix_CppComm::CStreamBase& stream) : m_stream(stream) {}

  CFieldWriter& Byte(int32_t value) { return Put(m_rc == 0 ? m_stream.WriteByte(value) : m_rc); }
  CFieldWriter& Int32(int32_t value) { return Put(m_rc == 0 ? m_stream.WriteInt32(value) : m_rc); }
  CFieldWriter& Int64(int64_t value) { return Put(m_rc == 0 ? m_stream.WriteInt64(value) : m_rc); }
  CFieldWriter& String(const std::string& text) { return Put(m_rc == 0 ? m_stream.WriteString(text) : m_rc); }
  // A local path, in the form a server keeps and lists it (CLineText), or in the earlier form
  // under which a server may still hold versions of it.
  CFieldWriter& Path(const std::string& path, bool earlierForm = false) {
    return String(earlierForm ? CLineText::EncodeEarlierForm(path) : CLineText::Encode(path));
  }
  CFieldWriter& Bytes(size_t size, const void* data) {
    return Put(m_rc == 0 && size > 0 ? m_stream.WriteBytes(size, data) : m_rc);
  }
  int Result() const { return m_rc; }

 private:
  CFieldWriter& Put(int rc) {
    m_rc = rc;
    return *this;
  }
  Brellix_CppComm::CStreamBase& m_stream;
  int m_rc = 0;
};

class CFieldReader {
 public:
  explicit CFieldReader(Brellix_CppComm::CStreamBase& stream) : m_stream(stream) {}

  CFieldReader& Byte(int32_t& value) { return Put(m_rc == 0 ? m_stream.ReadByte(value) : m_rc); }
  CFieldReader& Int32(int32_t& value) { return Put(m_rc == 0 ? m_stream.ReadInt32(value) : m_rc); }
  CFieldReader& Int64(int64_t& value) { return Put(m_rc == 0 ? m_stream.ReadInt64(value) : m_rc); }
  CFieldReader& String(std::string& text) { return Put(m_rc == 0 ? m_stream.ReadString(text, 0) : m_rc); }
  // A path in a server's form, decoded to the local path.
  CFieldReader& Path(std::string& path) {
    String(path);
    if (m_rc == 0) path = CLineText::Decode(path);
    return *this;
  }
  // An int64 byte count n, then n bytes of which the first four (at most) land in hash; a
  // zero or negative count carries no bytes and leaves hash as it is.
  CFieldReader& Hash(CFileHash& hash);
  int Result() const { return m_rc; }
  bool Ok() const { return m_rc == 0; }

 private:
  CFieldReader& Put(int rc) {
    m_rc = rc;
    return *this;
  }
  Brellix_CppComm::CStreamBase& m_stream;
  int m_rc = 0;
};

}  // namespace QuilletBackup_Client
