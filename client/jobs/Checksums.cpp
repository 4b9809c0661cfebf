#include "client/jobs/Checksums.h"

#include <zlib.h>

#include "client/jobs/ProcessorFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace QuilletBackup_Client {

namespace {

// Below these sizes zlib's own loops are as quick.
constexpr size_t kVectorCrcMin = 64;
constexpr size_t kVectorAdlerMin = 64;

uint32_t ZlibCrc32(uint32_t crc, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc, data, size));
}

uint32_t ZlibAdler32(uint32_t adler, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(adler32_z(adler, data, size));
}

#if defined(__x86_64__)

// CRC-32 by folding 16-byte lanes with carry-less multiplies (the reflected polynomial
// 0xEDB88320): four lanes are folded 64 bytes ahead at a time, then into one lane, whose
// 16 bytes leave the same remainder as everything before them; zlib finishes those and the
// bytes after the last whole lane. The constants are x^(k) mod P for the fold distances:
// 512+32 and 512-32 bits for four lanes, 128+32 and 128-32 bits for one.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The lane carried forward by k's distance, added to the lane there.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t FoldCrc32(uint32_t crc, const uint8_t* data, size_t size) {
  const __m128i fold4 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i fold1 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  // zlib's value is the complement of the running remainder, which enters with the first bytes.
  __m128i x1 = _mm_xor_si128(Load16(data), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x2 = Load16(data + 16);
  __m128i x3 = Load16(data + 32);
  __m128i x4 = Load16(data + 48);
  data += 64;
  size -= 64;
  while (size >= 64) {
    x1 = Fold(x1, fold4, Load16(data));
    x2 = Fold(x2, fold4, Load16(data + 16));
    x3 = Fold(x3, fold4, Load16(data + 32));
    x4 = Fold(x4, fold4, Load16(data + 48));
    data += 64;
    size -= 64;
  }
  x1 = Fold(x1, fold1, x2);
  x1 = Fold(x1, fold1, x3);
  x1 = Fold(x1, fold1, x4);
  while (size >= 16) {
    x1 = Fold(x1, fold1, Load16(data));
    data += 16;
    size -= 16;
  }
  alignas(16) uint8_t lane[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lane), x1);
  // The lane's remainder from a zero start, in zlib's complemented form.
  const uint32_t folded = ZlibCrc32(0xffffffffu, lane, sizeof lane);
  return size > 0 ? ZlibCrc32(folded, data, size) : folded;
}

// The sum of the eight 32-bit lanes.
__attribute__((target("avx2"))) inline uint64_t Sum32(__m256i v) {
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  const __m128i u = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(u));
}

// Adler-32 over 32 bytes a step: per block of at most kNmax bytes (zlib's bound, so that no
// sum overflows before it is reduced) the byte sums and the position-weighted sums are kept
// in vector lanes and added into the two halves once.
__attribute__((target("avx2"))) uint32_t VectorAdler32(uint32_t adler, const uint8_t* data, size_t size) {
  constexpr uint32_t kBase = 65521;
  constexpr size_t kNmax = 5536;  // zlib's 5552 rounded down to whole steps
  uint64_t a = adler & 0xffff;
  uint64_t b = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                           15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (size >= 32) {
    size_t n = size < kNmax ? size : kNmax;
    n -= n % 32;
    size -= n;
    __m256i bytes = zero;   // byte sums so far in this block
    __m256i before = zero;  // the byte sums before each step, added up
    __m256i weighted = zero;
    for (size_t i = 0; i < n; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
      before = _mm256_add_epi32(before, bytes);
      bytes = _mm256_add_epi32(bytes, _mm256_sad_epu8(v, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    data += n;
    b = (b + a * n + 32 * Sum32(before) + Sum32(weighted)) % kBase;
    a = (a + Sum32(bytes)) % kBase;
  }
  const auto combined = static_cast<uint32_t>(b << 16 | a);
  return size > 0 ? ZlibAdler32(combined, data, size) : combined;
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  if (size >= kVectorCrcMin && HasCarrylessMultiply()) return FoldCrc32(crc, data, size);
#endif
  return ZlibCrc32(crc, data, size);
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  if (size >= kVectorAdlerMin && HasAvx2()) return VectorAdler32(adler, data, size);
#endif
  return ZlibAdler32(adler, data, size);
}

}  // namespace QuilletBackup_Client
