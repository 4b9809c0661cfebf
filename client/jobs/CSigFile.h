// The small file layer under cached signatures: open, read, seek and close a signature file
// (or a signature held in memory), load a whole signature into a set ready for a delta, and
// keep the block sums it lists. One object per open file or signature; not thread-safe.
#pragma once

#include <librsync.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/File.h"

namespace QuilletBackup_Client {

class CSigFile {
 public:
  CSigFile() = default;
  CSigFile(const CSigFile&) = delete;
  CSigFile& operator=(const CSigFile&) = delete;

  // Opens a regular file for reading, never following a link; false on failure (errno set).
  bool Open(const std::string& path);
  // Reads bytes as the file's contents instead.
  void OpenBytes(std::string bytes);
  // Reads up to size bytes: the count, 0 at the end, -1 on error.
  int64_t Read(void* buffer, size_t size);
  // Moves to offset from the start; 0 on success.
  int Seek(int64_t offset);
  void Close();
  bool IsOpen() const { return m_file.IsOpen() || m_inMemory; }

 private:
  qb::platform::FileHandle m_file;
  bool m_inMemory = false;
  std::string m_bytes;
  size_t m_position = 0;
};

// The block sums of a signature as its stream lists them: a 12-byte header (magic, block
// length, strong-sum length, big-endian), then per block of the basis its weak sum (4 bytes)
// and strong sum, in block order.
class CSigBlocks {
 public:
  // Takes the next bytes of the signature stream.
  void Feed(const uint8_t* data, size_t size);
  uint32_t BlockLength() const { return m_blockLength; }
  // Blocks listed: the basis is longer than (Count() - 1) blocks and at most Count() blocks.
  size_t Count() const { return m_entryLength == 0 ? 0 : m_sums.size() / m_entryLength; }
  // Whether blocks a and b of the basis have the same sums, that is the same data as far as
  // the signature can tell.
  bool SameBlock(size_t a, size_t b) const;

 private:
  static constexpr size_t kHeaderBytes = 12;
  uint8_t m_header[kHeaderBytes] = {};
  size_t m_headerBytes = 0;
  uint32_t m_blockLength = 0;
  size_t m_entryLength = 0;
  std::vector<uint8_t> m_sums;
};

// Reads the rest of file as a librsync signature into a new set (hash table built), and
// closes the file. RS_DONE on success, with *sumset owned by the caller (rs_free_sumset);
// any other result leaves *sumset null. stats and blocks may be null; blocks receives the
// signature's block sums.
rs_result LoadSigFile(CSigFile& file, rs_signature_t** sumset, rs_stats_t* stats,
                      CSigBlocks* blocks = nullptr);

// Sends librsync's own error messages to the trace; called once by every rsync user.
void RouteRsyncTrace();

}  // namespace QuilletBackup_Client
