// The two checksums of zlib's formats over large buffers: CRC-32 (the checks of uploads,
// downloads and signatures) and Adler-32 (the zlib stream's trailer). Each gives exactly
// zlib's crc32_z and adler32_z value, carried from a previous value the same way, and runs
// on the processor's vector and carry-less multiply instructions where it has them (zlib's
// own code otherwise, and for short buffers). Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QuilletBackup_Client {

// zlib's crc32_z(crc, data, size); 0 starts a new CRC.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);

// zlib's adler32_z(adler, data, size); 1 starts a new checksum.
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size);

}  // namespace QuilletBackup_Client
