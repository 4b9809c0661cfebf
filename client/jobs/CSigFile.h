// The small file layer under cached signatures: open, read, seek and close a signature file,
// and load a whole signature into a set ready for a delta. One object per open file; not
// thread-safe.
#pragma once

#include <librsync.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/File.h"

namespace QuilletBackup_Client {

class CSigFile {
 public:
  CSigFile() = default;
  CSigFile(const CSigFile&) = delete;
  CSigFile& operator=(const CSigFile&) = delete;

  // Opens a regular file for reading, never following a link; false on failure (errno set).
  bool Open(const std::string& path);
  // Reads up to size bytes: the count, 0 at the end, -1 on error.
  int64_t Read(void* buffer, size_t size);
  // Moves to offset from the start; 0 on success.
  int Seek(int64_t offset);
  void Close() { m_file.Close(); }
  bool IsOpen() const { return m_file.IsOpen(); }

 private:
  qb::platform::FileHandle m_file;
};

// Reads the rest of file as a librsync signature into a new set (hash table built), and
// closes the file. RS_DONE on success, with *sumset owned by the caller (rs_free_sumset);
// any other result leaves *sumset null. stats may be null.
rs_result LoadSigFile(CSigFile& file, rs_signature_t** sumset, rs_stats_t* stats);

// Sends librsync's own error messages to the trace; called once by every rsync user.
void RouteRsyncTrace();

}  // namespace QuilletBackup_Client
