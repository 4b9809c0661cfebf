/*
 * Collects keys in a singly linked chain in the order they are added, then relinks that chain in
 * sorted order. Text and numbers are both turned into plain bytes first, so one byte-wise sort
 * serves them all. Sort copies the chain into an array, lets SortRange order the array and writes
 * the result back into the nodes' links, which GetNext follows. A caller adds its keys, sorts,
 * then walks from GetHead. Reset releases the memory that keys and nodes live in, so a Position
 * taken before it must not be used afterwards.
 */
#include "tray/CRadixSorter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tray/TrayText.h"

namespace {

constexpr size_t kPoolBlockSize = 10000;
// Groups this small are ordered by comparing their remaining bytes.
constexpr size_t kCompareBelow = 24;

// <0, 0, >0 as key a from depth on sorts before, with or after key b (missing bytes are 0).
int CompareFrom(const unsigned char* a, int32_t aLength, const unsigned char* b, int32_t bLength, int32_t depth) {
  const int32_t common = std::min(aLength, bLength);
  if (depth < common) {
    const int order = std::memcmp(a + depth, b + depth, static_cast<size_t>(common - depth));
    if (order != 0) return order;
  }
  const bool aLonger = aLength > bLength;
  const unsigned char* longer = aLonger ? a : b;
  // The longer key wins through a non-zero byte alone: {65, 0} and {65} compare equal. SortRange's
  // distribution also reads a missing byte as 0, and the two must agree, or the order would depend
  // on the size of the group.
  for (int32_t p = std::max(common, depth); p < std::max(aLength, bLength); ++p) {
    if (longer[p] != 0) return aLonger ? 1 : -1;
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
  m_bytes.clear();
  if (count > 0) m_order.reserve(static_cast<size_t>(count));
}

CRadixSorter::Node* CRadixSorter::NewNode(const unsigned char* key, int32_t length, CFileItem* item) {
  auto* node = static_cast<Node*>(m_nodePool.Alloc(sizeof(Node), alignof(Node)));
  *node = Node{key, length, nullptr, item};
  // Appending at the tail keeps the order of adding, which equal keys fall back on.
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
    // The terminating NUL counts as part of the key, so even an empty text gives a key of length
    // 1.
    length = size + 1;
    key = static_cast<unsigned char*>(m_keyPool.Alloc(length, 1));
    for (size_t i = 0; i < size; ++i) {
      const char c = text[i];
      key[i] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  } else {
    // Upper-casing can change the number of UTF-8 bytes, so the length comes from the converted
    // text.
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
  // 258 becomes 0, 0, 0, 0, 0, 0, 1, 2. A negative value has its top bit set and sorts after the
  // non-negative ones.
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  NewNode(key, 8, item);
  return 0;
}

int CRadixSorter::Sort(bool descending) {
  if (m_nNodes == 0) return kNoNodes;
  if (m_nLongestKey == 0) return kEmptyKeys;
  m_order.clear();
  // The array is filled from the chain as it stands, so after a second Sort equal keys keep the
  // order the first one left.
  for (Node* node = m_pHead; node; node = node->next) m_order.push_back(Entry{node->key, node->length, node});
  m_scratch.resize(m_order.size());
  m_bytes.resize(m_order.size());
  SortRange(0, m_order.size(), 0, descending);
  for (size_t i = 0; i + 1 < m_order.size(); ++i) m_order[i].node->next = m_order[i + 1].node;
  // The node that is now last may still link to another from the old order; without this null,
  // GetNext could run in a circle.
  m_order.back().node->next = nullptr;
  m_pHead = m_order.front().node;
  m_pTail = m_order.back().node;
  return 0;
}

void CRadixSorter::SortRange(size_t begin, size_t end, int32_t depth, bool descending) {
  // The largest bucket is sorted by this loop, the others by calls: the calls nest at most
  // log2(n) deep however long the keys are.
  while (end - begin > 1) {
    if (end - begin < kCompareBelow) {
      // Insertion sort: stable, and nothing to allocate.
      for (size_t i = begin + 1; i < end; ++i) {
        const Entry moving = m_order[i];
        size_t at = i;
        for (; at > begin; --at) {
          const Entry& before = m_order[at - 1];
          const int order = CompareFrom(before.key, before.length, moving.key, moving.length, depth);
          // Equal keys stop the shift in both directions, so an entry does not pass an equal one
          // added before it.
          if (descending ? order >= 0 : order <= 0) break;
          m_order[at] = before;
        }
        m_order[at] = moving;
      }
      return;
    }
    // One pass over the keys: each one's byte at depth (0 past its end), kept for the
    // distribution, and the longest key.
    size_t count[256] = {};
    int32_t longest = 0;
    for (size_t i = begin; i < end; ++i) {
      const Entry& entry = m_order[i];
      const unsigned char byte = depth < entry.length ? entry.key[depth] : 0;
      m_bytes[i] = byte;
      ++count[byte];
      longest = std::max(longest, entry.length);
    }
    // Without this return a group of equal keys would loop forever: shared below would be -1 and
    // depth would stay where it is.
    if (depth >= longest) return;  // every key has ended: all equal
    if (count[m_bytes[begin]] == end - begin) {
      // One bucket: skip every further byte the whole group shares.
      const Entry& first = m_order[begin];
      // The most bytes that can still be shared after the one at depth; each entry compared with
      // the first can lower it. With 30 keys that begin "/HOME/" and differ right after it, depth
      // 0 ends with shared 5 and moves on to 6.
      int32_t shared = longest - depth - 1;
      for (size_t i = begin + 1; i < end && shared > 0; ++i) {
        const Entry& entry = m_order[i];
        int32_t same = 0;
        for (int32_t p = depth + 1; same < shared; ++p, ++same) {
          const unsigned a = p < first.length ? first.key[p] : 0;
          const unsigned b = p < entry.length ? entry.key[p] : 0;
          if (a != b) break;
        }
        shared = same;
      }
      depth += 1 + shared;
      continue;
    }
    size_t start[256];
    size_t at = begin;
    // Descending lays the buckets out from 255 down. With begin 0, ten keys of byte 65 and twenty
    // of byte 66, ascending starts them at 0 and 10; descending starts 66 at 0 and 65 at 20.
    for (int step = 0; step < 256; ++step) {
      const int b = descending ? 255 - step : step;
      start[b] = at;
      at += count[b];
    }
    // A second copy moves forward as buckets fill, because start is needed unchanged for the
    // ranges below.
    size_t next[256];
    std::copy(std::begin(start), std::end(start), std::begin(next));
    // Walking the entries in their present order keeps equal bytes stable. This must finish before
    // the calls below, which overwrite m_bytes and m_scratch.
    for (size_t i = begin; i < end; ++i) m_scratch[next[m_bytes[i]]++] = m_order[i];
    std::copy(m_scratch.begin() + static_cast<ptrdiff_t>(begin), m_scratch.begin() + static_cast<ptrdiff_t>(end),
              m_order.begin() + static_cast<ptrdiff_t>(begin));
    int largest = 0;
    for (int b = 1; b < 256; ++b) {
      if (count[b] > count[largest]) largest = b;
    }
    // A bucket other than the largest holds at most half the range, 500 of 1000 entries for
    // example, which is what bounds the nesting.
    for (int b = 0; b < 256; ++b) {
      if (b != largest && count[b] > 1) SortRange(start[b], start[b] + count[b], depth + 1, descending);
    }
    begin = start[largest];
    end = begin + count[largest];
    ++depth;
  }
}

CFileItem* CRadixSorter::GetNext(Position& pos) const {
  if (!pos) return nullptr;
  CFileItem* item = pos->item;
  pos = pos->next;
  return item;
}
