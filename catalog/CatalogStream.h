// The catalogue file's text in pieces: CLineSource reads its lines, CCatalogSaveStream hands a
// save's text to every copy, and the checks of its version and folder lines. Both read and
// write through the Env of the catalogue they serve. The classes are not thread-safe (one
// reader or one save each); the functions are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/CFileList.h"
#include "platform/Env.h"
#include "platform/File.h"

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The file is written and read in pieces of this size: large enough that a write or read
// costs little beside its bytes, small enough that the pieces of a save and a load at once
// (a restore listing's pass beside the catalogue's save) do not raise the peak memory.
constexpr size_t kPieceBytes = 256 << 10;

// The lines of a file, read piece by piece; each line without its line end and valid until
// the next call. A leading byte-order mark is skipped, unless the file's first bytes are passed
// on as they stand (Pass).
class CLineSource {
 public:
  // The buffer holds a piece, or the whole file when that is smaller. env outlives the source.
  CLineSource(qb::platform::Env& env, int fd)
      : m_env(env), m_fd(fd), m_size(BufferSize(env, fd)), m_buffer(std::make_unique_for_overwrite<char[]>(m_size)) {}

  // False at the end of the file, or on a read error (Failed). ended: the line ended with its
  // line end (the last line of a file cut short does not).
  bool Next(std::string_view& line, bool& ended) {
    m_long.clear();
    for (;;) {
      const size_t newline = Read().find('\n', m_pos);
      if (newline != std::string_view::npos) {
        line = Take(newline);
        m_pos = newline + 1;
        ended = true;
        return true;
      }
      if (m_eof) {
        if (m_pos >= m_end && m_long.empty()) return false;
        line = Take(m_end);
        m_pos = m_end;
        ended = false;
        return true;
      }
      m_long.append(Read().substr(m_pos));
      if (!Fill()) return false;
      if (m_atStart && Read().starts_with(kBom)) m_pos = kBom.size();
      m_atStart = false;
    }
  }
  // Hands the next bytes of the file to sink as they stand; false when the file ends before
  // them or cannot be read.
  bool Pass(uint64_t bytes, const std::function<void(std::string_view)>& sink) {
    m_atStart = false;
    while (bytes > 0) {
      if (m_pos >= m_end && (!Fill() || m_eof)) return false;
      const size_t part = static_cast<size_t>(std::min<uint64_t>(bytes, m_end - m_pos));
      sink(Read().substr(m_pos, part));
      m_pos += part;
      bytes -= part;
    }
    return true;
  }
  // Hands the rest of the file to sink as it stands; false on a read error.
  bool PassRest(const std::function<void(std::string_view)>& sink) {
    m_atStart = false;
    for (;;) {
      if (m_pos < m_end) sink(Read().substr(m_pos));
      m_pos = m_end;
      if (m_eof) return true;
      if (!Fill()) return false;
    }
  }
  bool Failed() const { return m_failed; }

 private:
  static size_t BufferSize(qb::platform::Env& env, int fd) {
    const int64_t size = env.FileSizeOf(fd);
    return size >= 0 && static_cast<uint64_t>(size) < kPieceBytes ? static_cast<size_t>(size) + 1 : kPieceBytes;
  }

  // The next piece in place of the buffer's; false on a read error.
  bool Fill() {
    m_pos = m_end = 0;
    const ssize_t n = m_env.ReadSome(m_fd, m_buffer.get(), m_size);
    if (n < 0) {
      m_failed = true;
      return false;
    }
    m_eof = n == 0;
    m_end = static_cast<size_t>(n);
    return true;
  }

  // What the last read put into the buffer.
  std::string_view Read() const { return std::string_view(m_buffer.get(), m_end); }

  // The line that ends at end of the buffer, joined to what earlier pieces held of it.
  std::string_view Take(size_t end) {
    std::string_view line;
    if (m_long.empty()) {
      line = Read().substr(m_pos, end - m_pos);
    } else {
      m_long.append(Read().substr(m_pos, end - m_pos));
      line = m_long;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  qb::platform::Env& m_env;
  int m_fd;
  size_t m_size;
  std::unique_ptr<char[]> m_buffer;
  size_t m_pos = 0;
  size_t m_end = 0;
  std::string m_long;
  bool m_eof = false;
  bool m_failed = false;
  bool m_atStart = true;  // a byte-order mark at the start of the file is no text
};

// Reads the line that opens a catalogue file; false when it is missing or names another
// version than this build reads.
bool TakeVersionLine(CLineSource& lines);
// A name that a path component can have: not empty, no "/", not "." or "..".
bool IsComponentName(std::string_view name);
// A directory line: "/" at the top of the tree, below it one component followed by "/".
bool IsDirectoryName(std::string_view name, bool top);

// The text of a save, handed to every copy piece by piece.
class CCatalogSaveStream {
 public:
  // One copy the save writes, through a writer on env.
  struct Copy {
    Copy(qb::platform::Env& env, const std::string& copyPath) : path(copyPath), writer(env) {}
    std::string path;
    qb::platform::AtomicFileWriter writer;
    int status = 0;
    int error = 0;  // errno of the failure
  };
  using Copies = std::deque<Copy>;

  explicit CCatalogSaveStream(Copies& copies) : m_copies(copies) { m_piece.reserve(kPieceBytes); }

  // A piece is sent before it would grow past its size (and the buffer with it).
  void Append(std::string_view text) {
    if (m_piece.size() + text.size() > kPieceBytes) Send();
    m_piece.append(text);
    m_bytes += text.size();
  }
  // The bytes appended so far.
  uint64_t Bytes() const { return m_bytes; }
  // A buffer for the text of one line.
  std::string& Scratch() { return m_scratch; }
  void Send() {
    if (m_piece.empty()) return;
    for (Copy& copy : m_copies) {
      if (copy.writer.IsOpen() && !copy.writer.Write(m_piece)) copy.status = kCatalogWriteFailed;
    }
    m_piece.clear();
  }

 private:
  Copies& m_copies;
  std::string m_piece;
  std::string m_scratch;
  uint64_t m_bytes = 0;
};
