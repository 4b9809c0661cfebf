#include "tray/CRadixSorter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tray/TrayText.h"

namespace {

constexpr size_t kPoolBlockSize = 10000;
// Groups this small are ordered by comparing their remaining bytes.
constexpr size_t kCompareBelow = 24;

// The byte at p, 0 past the end of the key.
inline unsigned ByteAt(const CRadixSorter::Node* node, int32_t p) { return p < node->length ? node->key[p] : 0; }

// <0, 0, >0 as a's key from depth on sorts before, with or after b's (missing bytes are 0).
int CompareFrom(const CRadixSorter::Node* a, const CRadixSorter::Node* b, int32_t depth) {
  const int32_t common = std::min(a->length, b->length);
  if (depth < common) {
    const int order = std::memcmp(a->key + depth, b->key + depth, common - depth);
    if (order != 0) return order;
  }
  const CRadixSorter::Node* longer = a->length > b->length ? a : b;
  for (int32_t p = std::max(common, depth); p < longer->length; ++p) {
    if (longer->key[p] != 0) return longer == a ? 1 : -1;
  }
  return 0;
}

}  // namespace

CRadixSorter::CRadixSorter() : m_keyPool(kPoolBlockSize), m_nodePool(kPoolBlockSize) {}

void CRadixSorter::Reset(int count) {
  m_keyPool.Reset();
  m_nodePool.Reset();
  m_pHead = m_pTail = nullptr;
  m_nNodes = 0;
  m_nLongestKey = 0;
  m_order.clear();
  m_scratch.clear();
  if (count > 0) m_order.reserve(static_cast<size_t>(count));
}

CRadixSorter::Node* CRadixSorter::NewNode(const unsigned char* key, int32_t length, CFileItem* item) {
  auto* node = static_cast<Node*>(m_nodePool.Alloc(sizeof(Node), alignof(Node)));
  *node = Node{key, length, nullptr, item};
  if (m_pTail) {
    m_pTail->next = node;
  } else {
    m_pHead = node;
  }
  m_pTail = node;
  ++m_nNodes;
  m_nLongestKey = std::max(m_nLongestKey, length);
  return node;
}

int CRadixSorter::AddStringKey(const char* text, CFileItem* item) {
  if (!text || !item) return -1;
  const size_t size = std::strlen(text);
  bool ascii = true;
  for (size_t i = 0; i < size && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  unsigned char* key;
  size_t length;
  if (ascii) {
    length = size + 1;
    key = static_cast<unsigned char*>(m_keyPool.Alloc(length, 1));
    for (size_t i = 0; i < size; ++i) {
      const char c = text[i];
      key[i] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  } else {
    const std::string upper = UpperCaseUtf8(std::string_view(text, size));
    length = upper.size() + 1;
    key = static_cast<unsigned char*>(m_keyPool.Alloc(length, 1));
    std::memcpy(key, upper.data(), upper.size());
  }
  key[length - 1] = 0;
  NewNode(key, static_cast<int32_t>(length), item);
  return 0;
}

int CRadixSorter::AddInt64Key(int64_t value, CFileItem* item) {
  if (!item) return -1;
  auto* key = static_cast<unsigned char*>(m_keyPool.Alloc(8, 1));
  const auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  NewNode(key, 8, item);
  return 0;
}

int CRadixSorter::Sort(bool descending) {
  if (m_nNodes == 0) return kNoNodes;
  if (m_nLongestKey == 0) return kEmptyKeys;
  m_order.clear();
  for (Node* node = m_pHead; node; node = node->next) m_order.push_back(node);
  m_scratch.resize(m_order.size());
  SortRange(0, m_order.size(), 0, descending);
  for (size_t i = 0; i + 1 < m_order.size(); ++i) m_order[i]->next = m_order[i + 1];
  m_order.back()->next = nullptr;
  m_pHead = m_order.front();
  m_pTail = m_order.back();
  return 0;
}

void CRadixSorter::SortRange(size_t begin, size_t end, int32_t depth, bool descending) {
  while (end - begin > 1) {
    if (end - begin < kCompareBelow) {
      std::stable_sort(m_order.begin() + begin, m_order.begin() + end, [&](const Node* a, const Node* b) {
        const int order = CompareFrom(a, b, depth);
        return descending ? order > 0 : order < 0;
      });
      return;
    }
    size_t count[256] = {};
    int32_t longest = 0;
    for (size_t i = begin; i < end; ++i) {
      ++count[ByteAt(m_order[i], depth)];
      longest = std::max(longest, m_order[i]->length);
    }
    if (depth >= longest) return;  // every key has ended: all equal
    size_t start[256];
    size_t at = begin;
    for (int step = 0; step < 256; ++step) {
      const int b = descending ? 255 - step : step;
      start[b] = at;
      at += count[b];
    }
    const unsigned only = ByteAt(m_order[begin], depth);
    if (count[only] == end - begin) {  // one bucket: nothing moves
      ++depth;
      continue;
    }
    size_t next[256];
    std::copy(std::begin(start), std::end(start), std::begin(next));
    for (size_t i = begin; i < end; ++i) m_scratch[next[ByteAt(m_order[i], depth)]++] = m_order[i];
    std::copy(m_scratch.begin() + begin, m_scratch.begin() + end, m_order.begin() + begin);
    for (int b = 0; b < 256; ++b) {
      if (count[b] > 1) SortRange(start[b], start[b] + count[b], depth + 1, descending);
    }
    return;
  }
}

CFileItem* CRadixSorter::GetNext(Position& pos) const {
  if (!pos) return nullptr;
  CFileItem* item = pos->item;
  pos = pos->next;
  return item;
}
