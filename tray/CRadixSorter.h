// Orders catalogue items by a key of bytes for the tray program's list views: each item is
// added with a text key (upper-cased UTF-8, so texts sort in code-point order without regard
// to case) or a 64-bit key (most significant byte first, so numbers sort unsigned), then the
// whole chain is sorted byte-wise, ascending or descending. A key that is a prefix of another
// sorts first ascending and last descending; items with equal keys keep the order in which
// they were added, in both directions. The sort is a radix sort over the key bytes (most
// significant byte first, stable distribution into 256 buckets, bytes that a whole group
// shares skipped at once, small groups by comparison), so a column of a whole catalogue sorts
// in time linear in the bytes that tell keys apart.
// Keys and nodes come from block pools and are freed all at once. Not thread-safe, not
// copyable: one sorter lives on the stack for one sort.
#pragma once

#include <cstdint>
#include <vector>

#include "tray/CBlockPool.h"

class CFileItem;

class CRadixSorter {
 public:
  struct Node {
    const unsigned char* key;
    int32_t length;  // bytes
    Node* next;
    CFileItem* item;
  };
  // Where GetNext continues; null at the end.
  using Position = const Node*;

  static constexpr int kNoNodes = -3;
  static constexpr int kEmptyKeys = -4;

  CRadixSorter();
  CRadixSorter(const CRadixSorter&) = delete;
  CRadixSorter& operator=(const CRadixSorter&) = delete;

  // Forgets every key and frees the pools; count is how many keys will follow (a size hint).
  void Reset(int count = 0);
  // The text (UTF-8, NUL-terminated) upper-cased, with its terminating NUL: -1 when text or
  // item is null, else 0.
  int AddStringKey(const char* text, CFileItem* item);
  // The value's 8 bytes, most significant first: -1 when item is null, else 0.
  int AddInt64Key(int64_t value, CFileItem* item);
  // 0, kNoNodes without keys, kEmptyKeys when every key is empty.
  int Sort(bool descending);

  int GetCount() const { return m_nNodes; }
  Position GetHead() const { return m_pHead; }
  // The item at pos, and pos moved on.
  CFileItem* GetNext(Position& pos) const;

 private:
  // A node as the sort moves it: its key beside it, so the sort does not visit the node.
  struct Entry {
    const unsigned char* key;
    int32_t length;
    Node* node;
  };

  Node* NewNode(const unsigned char* key, int32_t length, CFileItem* item);
  // Orders m_order[begin, end), whose keys agree on their first depth bytes.
  void SortRange(size_t begin, size_t end, int32_t depth, bool descending);

  CBlockPool m_keyPool;
  CBlockPool m_nodePool;
  Node* m_pHead = nullptr;
  Node* m_pTail = nullptr;
  int m_nNodes = 0;
  int32_t m_nLongestKey = 0;
  std::vector<Entry> m_order;    // the chain as an array while sorting
  std::vector<Entry> m_scratch;  // the distribution's target
  std::vector<unsigned char> m_bytes;  // each entry's byte at the depth being distributed
};
