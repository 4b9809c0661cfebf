// The rsync signature of a buffer held whole, made without a librsync job: per block the
// Rabin-Karp weak sum and the BLAKE2b strong sum, four blocks at a time on the processor's
// vector unit. The bytes are exactly those of librsync's signature of the same data with the
// Rabin-Karp and BLAKE2 magic (its header, then each block's weak sum and the strong sum cut
// to the length asked for). Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QuilletBackup_Client {

// Whether SignBlocks can make a signature of blockLength and strongSumLength here: the
// processor has the vector instructions and the lengths are ones the sums give.
bool CanSignBlocks(size_t blockLength, size_t strongSumLength);

// The signature of size bytes at input into sums (resized to fit); false when CanSignBlocks
// says no, and sums is then unchanged.
bool SignBlocks(const uint8_t* input, size_t size, size_t blockLength, size_t strongSumLength,
                std::vector<uint8_t>& sums);

}  // namespace QuilletBackup_Client
