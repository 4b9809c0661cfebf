// A thread's spare output buffer for pipeline filters: a filter's buffer of at most 64 KiB is
// kept when the filter closes, and the thread's next filter that asks for a buffer of the same
// size takes it instead of allocating one. Thread-safe: each thread has its own spare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace QuilletBackup_Client {

// The thread's spare when it has size bytes, else a new buffer; its contents are undefined.
std::unique_ptr<uint8_t[]> TakeSpareBuffer(size_t size);
// Keeps buffer (of size bytes) as the thread's spare when it is small enough; else frees it.
void GiveBackSpareBuffer(std::unique_ptr<uint8_t[]> buffer, size_t size);

}  // namespace QuilletBackup_Client
