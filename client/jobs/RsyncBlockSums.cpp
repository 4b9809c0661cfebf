/*
 * Builds a complete signature in memory: a header, then for each block its weak sum followed by
 * the leading bytes of its BLAKE2b digest. SignBlocks sends groups of four full blocks through
 * B2Digest4 and RabinKarp4, and what remains through the scalar B2Digest and RabinKarp. Both paths
 * must give identical sums for the same bytes, so a change to the arithmetic, the round order or
 * the padding on one path has to be matched on the other.
 */
#include "client/jobs/RsyncBlockSums.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "client/jobs/ProcessorFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace QuilletBackup_Client {

namespace {

// librsync's signature magic for Rabin-Karp weak sums and BLAKE2b strong sums.
constexpr uint32_t kRkBlake2Magic = 0x72730147;
// Three 32-bit fields: magic, block length and strong sum length.
constexpr size_t kHeaderBytes = 12;
constexpr size_t kWeakBytes = 4;
// librsync takes BLAKE2b with a 32-byte digest and keeps its first bytes.
constexpr size_t kDigestBytes = 32;

// Not zero, so that leading zero bytes count: from 0, a run of zero bytes of any length would hash
// to 0.
constexpr uint32_t kRkSeed = 1;
constexpr uint32_t kRkMult = 0x08104225;

constexpr size_t kB2Block = 128;
constexpr std::array<uint64_t, 8> kB2Iv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};
// Each row is the order in which one round takes the sixteen message words. BLAKE2b has twelve
// rounds but ten distinct orders, so the last two rows repeat the first two.
constexpr uint8_t kB2Sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};
// The parameter word of an unkeyed 32-byte digest: digest length, fanout 1, depth 1.
constexpr uint64_t kB2Param = 0x01010000ULL | kDigestBytes;

void PutBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Copies instead of casting the pointer, because input blocks may start at any alignment.
uint64_t LoadLittleEndian64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;  // x86-64 is little-endian
}

// Wraps modulo 2^32. With M for the multiplier, the bytes 2, 3 give (1 * M + 2) * M + 3 = M^2 + 2M
// + 3, the expanded form that RabinKarp4 sums term by term; no bytes give the seed.
uint32_t RabinKarp(const uint8_t* data, size_t size) {
  uint32_t hash = kRkSeed;
  for (size_t i = 0; i < size; ++i) hash = hash * kRkMult + data[i];
  return hash;
}

// n must be 1 to 63: 0 would shift by 64, which is undefined.
uint64_t RotateRight(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Mixes one 128-byte block into h. The counter is the number of message bytes up to the end of
// this block, padding not counted, and last marks the final block.
void B2Compress(std::array<uint64_t, 8>& h, const uint8_t* block, uint64_t counter, bool last) {
  uint64_t m[16];
  for (size_t i = 0; i < 16; ++i) m[i] = LoadLittleEndian64(block + 8 * i);
  uint64_t v[16];
  for (size_t i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kB2Iv[i];
  }
  // A 128-bit counter would also reach v[13]; a 64-bit one leaves that word as the constant set
  // it.
  v[12] ^= counter;
  if (last) v[14] = ~v[14];
  auto g = [&v](int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = RotateRight(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = RotateRight(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = RotateRight(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = RotateRight(v[b] ^ v[c], 63);
  };
  for (const auto& s : kB2Sigma) {
    // The first four calls mix the columns of the 4 by 4 state, the next four its diagonals.
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (size_t i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

// BLAKE2b of size bytes (a block too few for the vector unit).
void B2Digest(const uint8_t* data, size_t size, uint8_t* digest) {
  std::array<uint64_t, 8> h = kB2Iv;
  h[0] ^= kB2Param;
  size_t done = 0;
  // Strictly greater, so that a full final block is held back for the call with last set. 300
  // bytes compress with counters 128 and 256, then 44 bytes with counter 300; exactly 128 bytes
  // skip the loop.
  while (size - done > kB2Block) {
    done += kB2Block;
    B2Compress(h, data + done - kB2Block, done, false);
  }
  // The zero fill is the padding the algorithm requires; an empty message is one block of zeros
  // with counter 0.
  uint8_t last[kB2Block] = {};
  if (size > done) std::memcpy(last, data + done, size - done);
  B2Compress(h, last, size, true);
  std::memcpy(digest, h.data(), kDigestBytes);
}

#if defined(__x86_64__)

// Lets single functions use AVX2 while the rest is built for the baseline processor. Calling one
// on a processor without AVX2 would fault, so HasAvx2 must have said yes first.
#define QB_AVX2 __attribute__((target("avx2")))

// Swapping the 32-bit halves of each 64-bit word is a rotation by 32.
QB_AVX2 inline __m256i Rotate32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
// Rotating right by 24 bits moves byte 3 of a word to byte 0, hence 3, 4, 5, 6, 7, 0, 1, 2. The
// shuffle works within each 128-bit half, so the second half repeats the same indices.
QB_AVX2 inline __m256i Rotate24(__m256i x) {
  const __m256i order = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0,
                                         1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, order);
}
QB_AVX2 inline __m256i Rotate16(__m256i x) {
  const __m256i order = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7,
                                         0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, order);
}
// Right by 63 is left by 1: x + x shifts left, and the other shift brings the top bit down to bit
// 0.
QB_AVX2 inline __m256i Rotate63(__m256i x) { return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63)); }

// Word w to w + 3 of four 128-byte blocks, one block per lane.
QB_AVX2 inline void LoadWords(const uint8_t* const* blocks, size_t w, __m256i* m) {
  const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[0] + 8 * w));
  const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[1] + 8 * w));
  const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[2] + 8 * w));
  const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[3] + 8 * w));
  // A 4 by 4 transpose. The unpacks pair words of two blocks, so t0 holds words 0 and 2 of r0 and
  // r1; the permutes then join halves, and m[w] ends up with word w of blocks 0, 1, 2, 3.
  const __m256i t0 = _mm256_unpacklo_epi64(r0, r1);
  const __m256i t1 = _mm256_unpackhi_epi64(r0, r1);
  const __m256i t2 = _mm256_unpacklo_epi64(r2, r3);
  const __m256i t3 = _mm256_unpackhi_epi64(r2, r3);
  m[w] = _mm256_permute2x128_si256(t0, t2, 0x20);
  m[w + 1] = _mm256_permute2x128_si256(t1, t3, 0x20);
  m[w + 2] = _mm256_permute2x128_si256(t0, t2, 0x31);
  m[w + 3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

// The same steps as g in B2Compress, on four independent states at once.
QB_AVX2 inline void G4(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = _mm256_add_epi64(_mm256_add_epi64(v[a], v[b]), x);
  v[d] = Rotate32(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi64(v[c], v[d]);
  v[b] = Rotate24(_mm256_xor_si256(v[b], v[c]));
  v[a] = _mm256_add_epi64(_mm256_add_epi64(v[a], v[b]), y);
  v[d] = Rotate16(_mm256_xor_si256(v[d], v[a]));
  v[c] = _mm256_add_epi64(v[c], v[d]);
  v[b] = Rotate63(_mm256_xor_si256(v[b], v[c]));
}

// All lanes share one counter and one last flag, so the four messages must have the same length.
QB_AVX2 void B2Compress4(__m256i* h, const uint8_t* const* blocks, uint64_t counter, bool last) {
  __m256i m[16];
  for (size_t w = 0; w < 16; w += 4) LoadWords(blocks, w, m);
  __m256i v[16];
  for (size_t i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = _mm256_set1_epi64x(static_cast<long long>(kB2Iv[i]));
  }
  v[12] = _mm256_xor_si256(v[12], _mm256_set1_epi64x(static_cast<long long>(counter)));
  // XOR with all ones inverts the word, as ~ does in B2Compress.
  if (last) v[14] = _mm256_xor_si256(v[14], _mm256_set1_epi64x(-1));
  for (const auto& s : kB2Sigma) {
    G4(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G4(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G4(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G4(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G4(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G4(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G4(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G4(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (size_t i = 0; i < 8; ++i) h[i] = _mm256_xor_si256(h[i], _mm256_xor_si256(v[i], v[i + 8]));
}

// BLAKE2b of four messages of size bytes each (size > 0), digests[k] for data[k].
QB_AVX2 void B2Digest4(const uint8_t* const* data, size_t size, uint8_t (*digests)[kDigestBytes]) {
  __m256i h[8];
  for (size_t i = 0; i < 8; ++i) h[i] = _mm256_set1_epi64x(static_cast<long long>(kB2Iv[i]));
  h[0] = _mm256_xor_si256(h[0], _mm256_set1_epi64x(static_cast<long long>(kB2Param)));
  size_t done = 0;
  while (size - done > kB2Block) {
    const uint8_t* blocks[4] = {data[0] + done, data[1] + done, data[2] + done, data[3] + done};
    done += kB2Block;
    B2Compress4(h, blocks, done, false);
  }
  alignas(32) uint8_t last[4][kB2Block] = {};
  const uint8_t* blocks[4];
  for (size_t k = 0; k < 4; ++k) {
    // Copies 1 to 128 bytes, as size is above 0 and the loop leaves the final block over.
    std::memcpy(last[k], data[k] + done, size - done);
    blocks[k] = last[k];
  }
  B2Compress4(h, blocks, size, true);
  // The first four words of each lane are its digest.
  alignas(32) uint64_t words[4][4];
  // Lanes go across messages: words[i][k] is word i of message k, so the loop below gathers each
  // digest down a column. These stores need the 32-byte alignment.
  for (size_t i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), h[i]);
  for (size_t k = 0; k < 4; ++k) {
    for (size_t i = 0; i < 4; ++i) std::memcpy(digests[k] + 8 * i, &words[i][k], 8);
  }
}

// Rabin-Karp sums of four blocks of size bytes each: the seed times mult^size plus each byte
// times mult to the power of the bytes after it, eight bytes at a time against a table of
// those powers.
QB_AVX2 void RabinKarp4(const uint8_t* const* data, size_t size, const uint32_t* powers, uint32_t seedTerm,
                        uint32_t* sums) {
  // Takes the blocks one after another; the eight lanes are neighbouring bytes of a single block.
  // Addition modulo 2^32 has no order, so the lanes can be summed at the end.
  for (size_t k = 0; k < 4; ++k) {
    __m256i acc = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data[k] + i));
      const __m256i words = _mm256_cvtepu8_epi32(bytes);
      const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(powers + i));
      acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(words, weights));
    }
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    uint32_t sum = seedTerm;
    for (uint32_t lane : lanes) sum += lane;
    // Up to seven bytes remain when size is not a multiple of eight.
    for (; i < size; ++i) sum += data[k][i] * powers[i];
    sums[k] = sum;
  }
}

#endif

}  // namespace

// The upper limit of 2^30 keeps the block length within its 32-bit header field, and a strong sum
// cannot be longer than the digest it is cut from.
bool CanSignBlocks(size_t blockLength, size_t strongSumLength) {
#if defined(__x86_64__)
  return HasAvx2() && blockLength > 0 && blockLength <= (size_t{1} << 30) && strongSumLength > 0 &&
         strongSumLength <= kDigestBytes;
#else
  (void)blockLength;
  (void)strongSumLength;
  return false;
#endif
}

bool SignBlocks(const uint8_t* input, size_t size, size_t blockLength, size_t strongSumLength,
                std::vector<uint8_t>& sums) {
  if (!CanSignBlocks(blockLength, strongSumLength)) return false;
#if defined(__x86_64__)
  // Rounds up to count a short final block: 10 bytes in blocks of 4 make 3 blocks, and with 8-byte
  // strong sums 12 + 3 * 12 = 48 bytes. Empty input gives the header alone.
  const size_t blocks = (size + blockLength - 1) / blockLength;
  const size_t perBlock = kWeakBytes + strongSumLength;
  sums.resize(kHeaderBytes + blocks * perBlock);
  uint8_t* out = sums.data();
  PutBigEndian32(out, kRkBlake2Magic);
  PutBigEndian32(out + 4, static_cast<uint32_t>(blockLength));
  PutBigEndian32(out + 8, static_cast<uint32_t>(strongSumLength));
  out += kHeaderBytes;
  // powers[i] = mult^(blockLength - 1 - i); the seed's term is mult^blockLength.
  std::vector<uint32_t> powers(blockLength);
  uint32_t power = 1;
  // Filled from the back: for a block length of 3, powers becomes M^2, M, 1 and power ends as M^3.
  for (size_t i = blockLength; i-- > 0;) {
    powers[i] = power;
    power *= kRkMult;
  }
  const uint32_t seedTerm = kRkSeed * power;
  // Full blocks only, since powers and seedTerm hold for exactly blockLength bytes. With 9 full
  // blocks and a short one, two groups of four run here and blocks 8 and 9 go to the scalar loop.
  const size_t whole = size / blockLength;
  size_t b = 0;
  for (; b + 4 <= whole; b += 4) {
    const uint8_t* data[4];
    for (size_t k = 0; k < 4; ++k) data[k] = input + (b + k) * blockLength;
    uint8_t digests[4][kDigestBytes];
    uint32_t weak[4];
    B2Digest4(data, blockLength, digests);
    RabinKarp4(data, blockLength, powers.data(), seedTerm, weak);
    for (size_t k = 0; k < 4; ++k) {
      PutBigEndian32(out, weak[k]);
      std::memcpy(out + kWeakBytes, digests[k], strongSumLength);
      out += perBlock;
    }
  }
  // The last few blocks, and a short one at the end, one at a time.
  for (; b < blocks; ++b) {
    const uint8_t* data = input + b * blockLength;
    // Less than blockLength only for a short final block.
    const size_t length = std::min(blockLength, size - b * blockLength);
    uint8_t digest[kDigestBytes];
    B2Digest(data, length, digest);
    PutBigEndian32(out, RabinKarp(data, length));
    std::memcpy(out + kWeakBytes, digest, strongSumLength);
    out += perBlock;
  }
  return true;
#else
  (void)input;
  (void)size;
  (void)sums;
  return false;
#endif
}

}  // namespace QuilletBackup_Client
