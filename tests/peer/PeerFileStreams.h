// File-to-file work of the test peer's store, done in pieces so that memory stays flat for any
// file size: zlib inflate and deflate, librsync's patch of a delta onto a basis file and the
// CRC-32 of a file. Every function makes or replaces its output file
// (0600) and leaves no output behind when it fails. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qb::peer {

// Inflates the zlib stream in `in` into `out`; false unless the stream is whole. An empty `in`
// inflates to an empty `out`.
bool InflateFile(const std::string& in, const std::string& out);
// Whether data is one whole zlib stream (the empty data counts as one, as InflateFile takes
// it), inflated in memory and dropped.
bool IsZlibStream(std::string_view data);
// Deflates `in` into `out` as one zlib stream, at the fastest level; with crc, the CRC-32 of
// what it wrote.
bool DeflateFile(const std::string& in, const std::string& out, uint32_t* crc = nullptr);
// librsync's patch of the delta in `delta` onto `basis`, into `out`; false when the delta does
// not apply.
bool PatchFile(const std::string& basis, const std::string& delta, const std::string& out);
// The CRC-32 of the file at path; false when it cannot be read.
bool CrcOfFile(const std::string& path, uint32_t& crc);

}  // namespace qb::peer
