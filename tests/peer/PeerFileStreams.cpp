/*
 * Runs every operation as a loop of bounded pieces: read into the calling thread's source buffer,
 * let zlib or librsync work into its target buffer, write what was made. InflateFile, DeflateFile
 * and PatchFile write through an OutputFile, which deletes the result unless the function's last
 * step calls Keep, so each early return cleans up by itself. The buffers and the inflater belong
 * to the thread, which spares locks but means that one of these functions must not run inside
 * another's loop.
 */
#include "PeerFileStreams.h"

#include <fcntl.h>
#include <librsync.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "platform/File.h"

namespace qb::peer {

namespace {

constexpr size_t kPiece = 1 << 16;

// The calling thread's two pieces and inflater, kept from call to call: the store handles a
// file per upload, and fresh buffers (an inflater's window among them) would cost more than
// its bytes.
struct Pieces {
  Pieces() { inflating = inflateInit(&inflater) == Z_OK; }
  ~Pieces() {
    if (inflating) inflateEnd(&inflater);
  }
  // Not copyable, because zlib's internal state belongs to one z_stream, and two copies would both
  // end it.
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  std::vector<char> source = std::vector<char>(kPiece);
  std::vector<char> target = std::vector<char>(kPiece);
  z_stream inflater{};
  bool inflating = false;
};
Pieces& ThreadPieces() {
  thread_local Pieces pieces;
  return pieces;
}

// The thread's inflater, ready for a new stream; null when zlib could not make one.
z_stream* FreshInflater() {
  // The reset keeps the inflater's allocated memory and also clears what an earlier stream left
  // when it failed half way.
  Pieces& pieces = ThreadPieces();
  if (!pieces.inflating || inflateReset(&pieces.inflater) != Z_OK) return nullptr;
  return &pieces.inflater;
}

// The output file of one of the functions: removed unless Keep is called.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path)
      : m_path(path), m_file(qb::platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600)) {}
  // Closes before removing. This also runs when the open failed or an exception passes through.
  ~OutputFile() {
    if (!m_kept) {
      m_file.Close();
      qb::platform::RemoveFile(m_path);
    }
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool IsOpen() const { return m_file.IsOpen(); }
  bool Write(const void* data, size_t size) { return size == 0 || qb::platform::WriteAll(m_file.Get(), data, size); }
  // Returns true so that it can stand last in an && chain, where it is reached only when
  // everything before it held.
  bool Keep() {
    m_kept = true;
    return true;
  }

 private:
  std::string m_path;
  qb::platform::FileHandle m_file;
  bool m_kept = false;
};

qb::platform::FileHandle OpenInput(const std::string& path) {
  return qb::platform::OpenFile(path, O_RDONLY | O_NOFOLLOW);
}

// librsync's callback for reading the basis: *len comes in as the bytes wanted and goes out as the
// bytes read, which are fewer at the basis's end. opaque points to the descriptor.
rs_result CopyFromBasis(void* opaque, rs_long_t pos, size_t* len, void** buf) {
  const int fd = *static_cast<const int*>(opaque);
  if (pos < 0) return RS_IO_ERROR;
  const ssize_t n = qb::platform::ReadFullAt(fd, *buf, *len, static_cast<uint64_t>(pos));
  if (n < 0) return RS_IO_ERROR;
  *len = static_cast<size_t>(n);
  return RS_DONE;
}

}  // namespace

bool InflateFile(const std::string& in, const std::string& out) {
  qb::platform::FileHandle input = OpenInput(in);
  OutputFile output(out);
  z_stream* inflater = FreshInflater();
  if (!input.IsOpen() || !output.IsOpen() || !inflater) return false;
  z_stream& z = *inflater;
  std::vector<char>& source = ThreadPieces().source;
  std::vector<char>& target = ThreadPieces().target;
  int rc = Z_OK;
  bool empty = true;
  bool ok = true;
  while (ok && rc != Z_STREAM_END) {
    const ssize_t n = qb::platform::ReadSome(input.Get(), source.data(), source.size());
    if (n <= 0) {
      ok = n == 0 && empty;  // a stream cut short fails; an empty file is empty data
      break;
    }
    empty = false;
    z.next_in = reinterpret_cast<Bytef*>(source.data());
    z.avail_in = static_cast<uInt>(n);
    // One piece of input can fill the target several times: if it inflates to 150,000 bytes, the
    // passes write 65,536, 65,536 and 18,928. A full target means more output may be waiting even
    // with no input left.
    do {
      z.next_out = reinterpret_cast<Bytef*>(target.data());
      z.avail_out = static_cast<uInt>(target.size());
      rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR is no failure here: it comes when the last pass filled the target exactly and
      // the extra pass finds nothing to do.
      ok = (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) &&
           output.Write(target.data(), target.size() - z.avail_out);
    } while (ok && rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  }
  return ok && (rc == Z_STREAM_END || empty) && output.Keep();
}

bool IsZlibStream(std::string_view data) {
  if (data.empty()) return true;
  z_stream* inflater = FreshInflater();
  if (!inflater) return false;
  z_stream& z = *inflater;
  std::vector<char>& target = ThreadPieces().target;
  // The cast is needed because next_in is not const by default; inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Data cut short ends the loop too: with no input left, inflate makes no progress and returns
  // Z_BUF_ERROR, so the result is false.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(target.data());
    z.avail_out = static_cast<uInt>(target.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  return rc == Z_STREAM_END;
}

bool DeflateFile(const std::string& in, const std::string& out, uint32_t* crc) {
  qb::platform::FileHandle input = OpenInput(in);
  OutputFile output(out);
  if (!input.IsOpen() || !output.IsOpen()) return false;
  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return false;
  std::vector<char>& source = ThreadPieces().source;
  std::vector<char>& target = ThreadPieces().target;
  bool ok = true;
  int flush = Z_NO_FLUSH;
  uLong sum = ::crc32(0, nullptr, 0);
  while (ok && flush != Z_FINISH) {
    const ssize_t n = qb::platform::ReadSome(input.Get(), source.data(), source.size());
    if (n < 0) {
      ok = false;
      break;
    }
    // The end of the input is only known from a read of 0 bytes, so the stream is finished in a
    // round of its own. An empty input goes straight there and still gives a complete zlib stream.
    if (n == 0) flush = Z_FINISH;
    z.next_in = reinterpret_cast<Bytef*>(source.data());
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(target.data());
      z.avail_out = static_cast<uInt>(target.size());
      rc = deflate(&z, flush);
      const size_t made = target.size() - z.avail_out;
      // Summed over the compressed bytes as they are written, which saves reading the output back.
      // The caller's crc is meaningful only when the function returns true.
      sum = ::crc32(sum, reinterpret_cast<const Bytef*>(target.data()), static_cast<uInt>(made));
      ok = rc != Z_STREAM_ERROR && output.Write(target.data(), made);
    } while (ok && (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END)));
  }
  deflateEnd(&z);
  if (crc) *crc = static_cast<uint32_t>(sum);
  return ok && output.Keep();
}

bool PatchFile(const std::string& basis, const std::string& delta, const std::string& out) {
  qb::platform::FileHandle base = OpenInput(basis);
  qb::platform::FileHandle input = OpenInput(delta);
  OutputFile output(out);
  if (!base.IsOpen() || !input.IsOpen() || !output.IsOpen()) return false;
  // The job keeps this variable's address for CopyFromBasis, so it must outlive the job.
  int baseFd = base.Get();
  rs_job_t* job = rs_patch_begin(&CopyFromBasis, &baseFd);
  if (!job) return false;
  std::vector<char>& source = ThreadPieces().source;
  std::vector<char>& target = ThreadPieces().target;
  rs_buffers_t buffers{};
  size_t held = 0;  // unread input at the start of source
  rs_result result = RS_BLOCKED;
  bool ok = true;
  while (ok && result == RS_BLOCKED) {
    // Fills up source behind the bytes librsync left unread. With 1,000 held, at most 64,536 more
    // are read. Once eof_in is set, no further read is made.
    if (!buffers.eof_in && held < source.size()) {
      const ssize_t n = qb::platform::ReadSome(input.Get(), source.data() + held, source.size() - held);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) buffers.eof_in = 1;
      held += static_cast<size_t>(n);
    }
    buffers.next_in = source.data();
    buffers.avail_in = held;
    buffers.next_out = target.data();
    buffers.avail_out = target.size();
    result = rs_job_iter(job, &buffers);
    // Written before result is looked at, since the final call can also produce output; if the
    // patch fails, the file is removed anyway.
    ok = output.Write(target.data(), target.size() - buffers.avail_out);
    held = buffers.avail_in;
    // Moves the unread rest to the front, where the next round expects it. The ranges may overlap,
    // which std::copy allows when it copies towards the start.
    if (held > 0 && buffers.next_in != source.data()) std::copy(buffers.next_in, buffers.next_in + held, source.data());
  }
  rs_job_free(job);
  return ok && result == RS_DONE && output.Keep();
}

// Leaves crc untouched on failure; an empty file gives 0.
bool CrcOfFile(const std::string& path, uint32_t& crc) {
  qb::platform::FileHandle input = OpenInput(path);
  if (!input.IsOpen()) return false;
  std::vector<char>& piece = ThreadPieces().source;
  uLong sum = ::crc32(0, nullptr, 0);
  for (;;) {
    const ssize_t n = qb::platform::ReadSome(input.Get(), piece.data(), piece.size());
    if (n < 0) return false;
    if (n == 0) break;
    sum = ::crc32(sum, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
  }
  crc = static_cast<uint32_t>(sum);
  return true;
}

}  // namespace qb::peer
