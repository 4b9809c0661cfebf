/*
 * Builds, reads and converts the typed messages of the pipe. A sender appends items and writes the
 * message to an archive; a receiver rebuilds it from the bytes and reads the items by index. Both
 * Serialize directions must keep the same field order, and the reading one treats its input as
 * possibly malformed and bounds every count before using it.
 */
#include "common/ipc/CBusMsg.h"

#include "common/TextConversion.h"
#include "trace/Trace.h"

// Each setter first resets the whole item, so a value of an earlier kind cannot linger beside the
// new one.
void CBusMsgItem::SetInt(int32_t value) {
  *this = CBusMsgItem();
  m_kind = kBusItemInt;
  m_int = value;
}

void CBusMsgItem::SetInt64(int64_t value) {
  *this = CBusMsgItem();
  m_kind = kBusItemInt64;
  m_int64 = value;
}

void CBusMsgItem::SetString(const char* text) {
  *this = CBusMsgItem();
  m_kind = kBusItemString;
  m_text = text ? text : "";
}

void CBusMsgItem::SetBytes(const void* data, size_t count) {
  *this = CBusMsgItem();
  m_kind = kBusItemBytes;
  // With count 0 the kind is still bytes but no block is stored, so GetBytes gives nullptr. Such
  // an item is written with length 0 and reads back the same way.
  if (count > 0) m_bytes.emplace(static_cast<const char*>(data), count);
}

const std::string* CBusMsgItem::GetString() const {
  return m_kind == kBusItemString && m_text ? &*m_text : nullptr;
}

const std::string* CBusMsgItem::GetBytes() const {
  return m_kind == kBusItemBytes && m_bytes ? &*m_bytes : nullptr;
}

// The kind goes first because the reader chooses by it how to read the rest. An int32 item takes 8
// bytes; the text "abc" takes 12: 4 for the kind, 4 for the length (which is 4) and 4 for the
// letters and the zero.
int CBusMsgItem::Serialize(CArchiveWriter& archive) const {
  archive.WriteI32(m_kind);
  switch (m_kind) {
    case kBusItemInt:
      archive.WriteI32(m_int);
      break;
    case kBusItemInt64:
      archive.WriteI64(m_int64);
      break;
    case kBusItemString:
      WriteArchiveStringUtf8(m_text ? m_text->c_str() : "", archive);
      break;
    case kBusItemBytes:
      archive.WriteI32(m_bytes ? static_cast<int32_t>(m_bytes->size()) : 0);
      if (m_bytes) archive.WriteBytes(m_bytes->data(), m_bytes->size());
      break;
    default:
      break;
  }
  return 0;
}

// The kind is stored only at the end, so an item whose reading failed stays empty and its getters
// give 0 or nullptr.
int CBusMsgItem::Serialize(CArchiveReader& archive) {
  *this = CBusMsgItem();
  int32_t kind = 0;
  if (!archive.ReadI32(kind)) return -1;
  switch (kind) {
    case kBusItemEmpty:
      break;
    case kBusItemInt:
      if (!archive.ReadI32(m_int)) return -1;
      break;
    case kBusItemInt64:
      if (!archive.ReadI64(m_int64)) return -1;
      break;
    case kBusItemString: {
      // The reader refuses a length past the bytes left, so nothing is allocated for it.
      std::optional<std::string> text = ReadArchiveStringUtf8(archive);
      if (!text) return -1;
      m_text = std::move(text);
      break;
    }
    case kBusItemBytes: {
      int32_t count = 0;
      if (!archive.ReadI32(count) || count < 0) return -1;
      // Checked before the view is taken, so a false length neither reads past the input nor
      // causes an allocation.
      if (static_cast<size_t>(count) > archive.Remaining()) {
        tbdprintf(TB_ERROR, "  failed reading binary bytes\n");
        return -1;
      }
      std::string_view bytes;
      archive.ReadView(static_cast<size_t>(count), bytes);
      // Copies the bytes, since the view points into the caller's buffer, which a connection
      // reuses for its next message.
      if (count > 0) m_bytes.emplace(bytes);
      break;
    }
    default:
      return -1;
  }
  m_kind = kind;
  return 0;
}

void CBusMsg::AddString(const char* text) {
  auto item = std::make_unique<CBusMsgItem>();
  item->SetString(text);
  AddItem(std::move(item));
}

void CBusMsg::AddInt(int32_t value) {
  auto item = std::make_unique<CBusMsgItem>();
  item->SetInt(value);
  AddItem(std::move(item));
}

void CBusMsg::AddInt64(int64_t value) {
  auto item = std::make_unique<CBusMsgItem>();
  item->SetInt64(value);
  AddItem(std::move(item));
}

void CBusMsg::AddItem(std::unique_ptr<CBusMsgItem> item) {
  // A null item is skipped and takes up no index.
  if (item) m_items.push_back(std::move(item));
}

const CBusMsgItem* CBusMsg::Item(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return nullptr;
  return m_items[static_cast<size_t>(index)].get();
}

int CBusMsg::GetString(int index, std::string& out) const {
  const CBusMsgItem* item = Item(index);
  if (!item) return -1;
  const std::string* text = item->GetString();
  out = text ? *text : std::string();
  return 0;
}

int CBusMsg::GetInt(int index, int32_t& out) const {
  const CBusMsgItem* item = Item(index);
  if (!item) return -1;
  out = item->GetInt();
  return 0;
}

int CBusMsg::GetInt64(int index, int64_t& out) const {
  const CBusMsgItem* item = Item(index);
  if (!item) return -1;
  out = item->GetInt64();
  return 0;
}

// The item handed out still belongs to the message and is valid only while the message lives.
int CBusMsg::GetItem(int index, const CBusMsgItem*& out) const {
  const CBusMsgItem* item = Item(index);
  if (!item) return -1;
  out = item;
  return 0;
}

const std::string* CBusMsg::GetSenderId() const {
  const CBusMsgItem* item = Item(0);
  return item ? item->GetString() : nullptr;
}

int CBusMsg::Serialize(CArchiveWriter& archive) const {
  archive.WriteI32(m_type);
  archive.WriteI32(static_cast<int32_t>(m_items.size()));
  for (const auto& item : m_items) item->Serialize(archive);
  return 0;
}

int CBusMsg::Serialize(CArchiveReader& archive) {
  m_items.clear();
  int32_t type = 0, count = 0;
  if (!archive.ReadI32(type) || !archive.ReadI32(count)) return -1;
  // Every item takes at least its 4-byte kind.
  if (count < 0 || static_cast<size_t>(count) > archive.Remaining() / 4) return -1;
  // From here on a failure leaves the new type with no items, so a caller must go by the result
  // and not by the type.
  m_type = type;
  m_items.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    auto item = std::make_unique<CBusMsgItem>();
    if (item->Serialize(archive) != 0) {
      m_items.clear();
      return -1;
    }
    m_items.push_back(std::move(item));
  }
  // A message is its items and nothing more.
  if (archive.Remaining() != 0) {
    m_items.clear();
    return -1;
  }
  return 0;
}
