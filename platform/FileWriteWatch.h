// Tells whether a regular file read in place kept its data through the read: nothing held it
// open for writing, nothing wrote it, and its size and times are those it had when the watch
// began. The kernel answers both questions that times alone cannot (two writes within one
// tick of the file system's clock, writes through a shared mapping): a read lease is granted
// only while no process holds the file open for writing, and an inotify watch on the file
// queues every write(2), truncation and close of a writer as it happens. Only local file
// systems whose writers all pass through this kernel are watched. Not thread-safe: one
// thread uses a watch.
#pragma once

#include "platform/File.h"
#include "platform/FileSnapshot.h"

namespace qb::platform {

class FileWriteWatch {
 public:
  // What may have changed the file since Begin.
  enum class Change {
    kNone,            // nothing could have
    kOpenForWriting,  // a process holds it open for writing (a writable shared mapping too)
    kWritten,         // written, truncated, or a writer closed it
    kStatusChanged,   // its size or times differ
    kUnknown,         // the watch could not tell
  };

  FileWriteWatch() = default;
  FileWriteWatch(const FileWriteWatch&) = delete;
  FileWriteWatch& operator=(const FileWriteWatch&) = delete;

  // Begins watching the regular file open for reading as fd (the watch keeps a duplicate).
  // 0 when it is watched and no process holds it open for writing; EBUSY when one does;
  // ENOTSUP for a file system that is not watched; else the errno value of the step that
  // failed (no inotify instance, leases turned off, ...).
  int Begin(int fd);
  // What may have changed the file since Begin; kUnknown when Begin did not succeed.
  Change Check();
  // The watched file, open for reading (a duplicate of Begin's descriptor); -1 before Begin.
  int Get() const { return m_file.Get(); }
  // The stamp the file had when the watch began.
  const FileStamp& Stamp() const { return m_stamp; }

  static const char* Describe(Change change);

 private:
  FileHandle m_file;
  FileHandle m_events;  // the inotify instance watching m_file
  FileStamp m_stamp;
  bool m_watching = false;
};

}  // namespace qb::platform
