// A thread's spare output buffers for pipeline filters: a filter's buffer of at most 64 KiB is
// kept when the filter closes, and the thread's next filter that asks for a buffer of the same
// size takes it instead of allocating one. A few are kept, so that every filter of a small
// file's pipeline (deflate and signature side by side) finds one. Thread-safe: each thread has
// its own spares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace QuilletBackup_Client {

// How many buffers a thread keeps at most.
constexpr size_t kMostSpareBuffers = 4;

// A spare of the thread's with size bytes, else a new buffer; its contents are undefined.
std::unique_ptr<uint8_t[]> TakeSpareBuffer(size_t size);
// Keeps buffer (of size bytes) as one of the thread's spares when it is small enough and the
// thread keeps fewer than kMostSpareBuffers; else frees it.
void GiveBackSpareBuffer(std::unique_ptr<uint8_t[]> buffer, size_t size);

}  // namespace QuilletBackup_Client
