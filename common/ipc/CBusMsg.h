// The typed message of the local pipe protocol and its items. A message is built by one
// thread and then only read, so reading it from several threads is safe; it is reference
// counted, created with one reference.
//
// Byte form, every number little-endian, nothing before or after:
//   type       int32
//   count      int32, the number of items that follow
//   items      each: kind int32, then by kind
//                0 empty      nothing
//                1 int32      4 bytes
//                2 int64      8 bytes
//                3 text       length n (int32), n bytes: UTF-8 without zero bytes, then one
//                             zero byte (n counts it)
//                4 bytes      length n (int32), n bytes when n > 0
// A whole message is at most kBusMsgMaxBytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/CArchive.h"
#include "common/CBaseRefCountObj.h"

constexpr size_t kBusMsgMaxBytes = 8192;

constexpr int32_t kBusItemEmpty = 0;
constexpr int32_t kBusItemInt = 1;
constexpr int32_t kBusItemInt64 = 2;
constexpr int32_t kBusItemString = 3;
constexpr int32_t kBusItemBytes = 4;

class CBusMsgItem {
 public:
  CBusMsgItem() = default;

  void SetInt(int32_t value);
  void SetInt64(int64_t value);
  // nullptr is stored as "".
  void SetString(const char* text);
  // A block of count bytes; count 0 means no block.
  void SetBytes(const void* data, size_t count);

  int32_t GetKind() const { return m_kind; }
  // The value, or 0 when the item is of another kind.
  int32_t GetInt() const { return m_kind == kBusItemInt ? m_int : 0; }
  int64_t GetInt64() const { return m_kind == kBusItemInt64 ? m_int64 : 0; }
  // The text, or nullptr when the item is of another kind.
  const std::string* GetString() const;
  // The block, or nullptr when there is none.
  const std::string* GetBytes() const;

  // 0; writes the item in its byte form.
  int Serialize(CArchiveWriter& archive) const;
  // 0, or -1 when the bytes do not hold a whole, well-formed item.
  int Serialize(CArchiveReader& archive);

 private:
  int32_t m_kind = kBusItemEmpty;
  int32_t m_int = 0;
  int64_t m_int64 = 0;
  std::optional<std::string> m_text;
  std::optional<std::string> m_bytes;
};

class CBusMsg : public CBaseRefCountObj {
 public:
  explicit CBusMsg(int32_t type = -1) : m_type(type) {}

  int32_t GetType() const { return m_type; }
  int GetItemCount() const { return static_cast<int>(m_items.size()); }

  // Appending at the end of the list. A text of nullptr is stored as "".
  void AddString(const char* text);
  void AddString(const std::string& text) { AddString(text.c_str()); }
  void AddInt(int32_t value);
  void AddInt64(int64_t value);
  void AddItem(std::unique_ptr<CBusMsgItem> item);

  // Reading by 0-based index: 0 and the value, or -1 (out untouched) when there is no such
  // item. An item of another kind reads as 0, or "" for text.
  int GetString(int index, std::string& out) const;
  int GetInt(int index, int32_t& out) const;
  int GetInt64(int index, int64_t& out) const;
  int GetItem(int index, const CBusMsgItem*& out) const;
  const CBusMsgItem* GetLastItem() const { return m_items.empty() ? nullptr : m_items.back().get(); }
  // Item 0 when it is a text: the sender's id. nullptr otherwise.
  const std::string* GetSenderId() const;

  // 0; appends the byte form (which may exceed kBusMsgMaxBytes; senders check).
  int Serialize(CArchiveWriter& archive) const;
  // Replaces type and items with the message that makes up the whole of the bytes. 0, or -1
  // when they are not one well-formed message: a short field, a count or length that is
  // negative or larger than the bytes left, an unknown item kind, a text that is not its
  // bytes and one terminating zero, or bytes after the last item.
  int Serialize(CArchiveReader& archive);

 private:
  const CBusMsgItem* Item(int index) const;

  int32_t m_type;
  std::vector<std::unique_ptr<CBusMsgItem>> m_items;
};
