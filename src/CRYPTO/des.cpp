// DES and RC2. The DES tables (S-boxes merged with P, the initial and final
// permutations as byte lookups, PC-1/PC-2) are computed at compile time from
// the standard's tables, so the source holds the published data only.
#include "CRYPTO/des.h"

#include <openssl/crypto.h>

#include <array>
#include <bit>
#include <cstring>

namespace {

// ---- DES: the standard's tables (bit numbers count from 1 = most significant) ----

constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// makeSpbox reads this as: output bit j + 1 of P comes from input bit kP[j]. Each of the 32
// numbers occurs once, so no S-box output bit is lost or doubled.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The first 28 entries fill C and the last 28 fill D. The multiples of 8 do not occur, so the
// lowest bit of each key byte (the parity bit) is neither used nor checked.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Numbers count through C (1 to 28) and then D (29 to 56). The first 24 entries pick from C alone
// and the last 24 from D alone, so S-boxes 0 to 3 get key bits from C and S-boxes 4 to 7 from D.
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// 1 where the key-schedule rotation of a round is by two (1,1,2,2,2,2,2,2,1,2,2,2,2,2,2,1).
constexpr uint8_t double_shift[16] = {0, 0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0};

// Each box is stored as four rows of 16 values, row after row. The index is row * 16 + column, not
// the 6-bit S-box input itself.
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4, 15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2, 14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7, 4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// ---- DES: precomputed forms ----

// Spbox[i][v]: S-box i on the 6-bit value v, placed at its nibble and run through P.
constexpr std::array<std::array<uint32_t, 64>, 8> makeSpbox() {
  std::array<std::array<uint32_t, 64>, 8> t{};
  for (int i = 0; i < 8; ++i) {
    for (int v = 0; v < 64; ++v) {
      // The outer two bits of v choose the row and the middle four the column. For v = 27 (011011)
      // that is row 1, column 13, so box 0 gives 5.
      int row = ((v >> 4) & 2) | (v & 1);
      int col = (v >> 1) & 15;
      // Box 0 lands in the top nibble and box 7 in the lowest. The 5 from box 0 becomes
      // 0x50000000, which is bits 2 and 4; P sends them to bits 17 and 31, so Spbox[0][27] is
      // 0x00008002.
      uint32_t s = uint32_t(kS[i][row * 16 + col]) << (28 - 4 * i);
      uint32_t p = 0;
      for (int j = 0; j < 32; ++j)
        if (s & (0x80000000u >> (kP[j] - 1))) p |= 0x80000000u >> j;
      t[i][v] = p;
    }
  }
  return t;
}
constexpr auto Spbox = makeSpbox();

// A 64-bit permutation as eight byte lookups: perm[j][b] is the output for byte j = b.
using PermTable = std::array<std::array<uint64_t, 256>, 8>;
// Builds the lookup for a permutation or, with inverse set, for the one that undoes it. Both
// directions come from the same published table, so they cannot drift apart.
constexpr PermTable makePerm(const uint8_t (&table)[64], bool inverse) {
  uint8_t src[64]{};  // output bit i (0 = msb) takes input bit src[i]
  for (int i = 0; i < 64; ++i) {
    // The table says output i takes input table[i] - 1; the inverse swaps the two roles. With
    // kIP[0] = 58, the forward src[0] is 57, while the inverse src[57] is 0.
    if (inverse) src[table[i] - 1] = uint8_t(i);
    else src[i] = uint8_t(table[i] - 1);
  }
  PermTable t{};
  for (int j = 0; j < 8; ++j)
    for (int b = 0; b < 256; ++b) {
      uint64_t out = 0;
      for (int i = 0; i < 64; ++i) {
        int s = src[i];
        // An output bit belongs to the one byte j that holds its source bit. Source bit 57 is in
        // byte 7 under mask 0x40, so only t[7] entries with that bit set contribute to it.
        if (s / 8 == j && (b & (0x80 >> (s % 8)))) out |= uint64_t(1) << (63 - i);
      }
      t[j][b] = out;
    }
  return t;
}
constexpr PermTable kIPTable = makePerm(kIP, false);
constexpr PermTable kFPTable = makePerm(kIP, true);

// Byte 0 is the most significant byte of x, matching the bit numbering in makePerm. The eight
// lookups set disjoint output bits, so OR joins them without loss.
inline uint64_t permute(const PermTable& t, uint64_t x) {
  uint64_t r = 0;
  for (int j = 0; j < 8; ++j) r |= t[j][(x >> (56 - 8 * j)) & 0xFF];
  return r;
}

// Big-endian, so the first byte's top bit becomes bit 63, which is bit 1 in the standard's
// numbering. store64 must keep the same order.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v);
    v >>= 8;
  }
}

// The round function f(R, K): expansion, key mixing, S-boxes and P. Subkey
// word 0 holds the 6-bit groups 0, 2, 4, 6 and word 1 the groups 1, 3, 5, 7,
// each in one byte (group 0 in the top byte of word 0).
inline uint32_t feistel(uint32_t r, const uint32_t k[2]) {
  uint32_t f = 0;
  // The expansion is never built as a 48-bit value: each rotation brings the six bits for one box
  // to the bottom, and neighbouring boxes share two bits. Rotating right by 27 yields bits 32, 1,
  // 2, 3, 4, 5 of r. The mask drops the rest of r and the other subkey groups.
  f |= Spbox[0][(std::rotr(r, 27) ^ (k[0] >> 24)) & 0x3F];
  f |= Spbox[1][(std::rotr(r, 23) ^ (k[1] >> 24)) & 0x3F];
  f |= Spbox[2][(std::rotr(r, 19) ^ (k[0] >> 16)) & 0x3F];
  f |= Spbox[3][(std::rotr(r, 15) ^ (k[1] >> 16)) & 0x3F];
  f |= Spbox[4][(std::rotr(r, 11) ^ (k[0] >> 8)) & 0x3F];
  f |= Spbox[5][(std::rotr(r, 7) ^ (k[1] >> 8)) & 0x3F];
  f |= Spbox[6][(std::rotr(r, 3) ^ k[0]) & 0x3F];
  // The last box wraps round the other way and takes bits 28 to 32 followed by bit 1. With r = 1,
  // only box 0 (value 32) and box 7 (value 2) see a set bit before the key is mixed in.
  f |= Spbox[7][(std::rotl(r, 1) ^ k[1]) & 0x3F];
  return f;
}

// ---- RC2 ----

constexpr uint8_t _rc2_pitable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad};

// Rotation count for each of the four words. All lie between 1 and 15, which keeps both shifts in
// rol16 and ror16 within the 16-bit width.
constexpr int _rc2_s[4] = {1, 2, 3, 5};

inline uint16_t rol16(uint16_t x, int s) { return uint16_t((x << s) | (x >> (16 - s))); }
inline uint16_t ror16(uint16_t x, int s) { return uint16_t((x >> s) | (x << (16 - s))); }
// Reads key word i from the expanded key bytes, low byte first. i must be 0 to 63, as word 63 uses
// bytes 126 and 127.
inline uint16_t K(const Rc2Key* L, int i) { return uint16_t(L->L[2 * i] | (L->L[2 * i + 1] << 8)); }

// Each word is changed in place, so later words already see the new values of earlier ones. The
// bits of a choose between b and c, and sums wrap modulo 65536. j is shared by the caller's rounds
// and moves on by four key words per call.
inline void _rc2_mix(uint16_t R[4], const Rc2Key* L, int& j) {
  for (int i = 0; i < 4; ++i) {
    uint16_t a = R[(i + 3) & 3], b = R[(i + 2) & 3], c = R[(i + 1) & 3];
    R[i] = uint16_t(R[i] + K(L, j) + (a & b) + (uint16_t(~a) & c));
    ++j;
    R[i] = rol16(R[i], _rc2_s[i]);
  }
}
// The key word is picked by the low six bits of the preceding word, so the index stays within 0 to
// 63 and j is not used up. R[0] uses the old R[3], while R[1] uses the R[0] just changed.
inline void _rc2_mash(uint16_t R[4], const Rc2Key* L) {
  for (int i = 0; i < 4; ++i) R[i] = uint16_t(R[i] + K(L, R[(i + 3) & 3] & 63));
}
// Undoes _rc2_mix, so everything runs backwards: word 3 first, and the rotation before the
// subtraction. When a word is restored, the other three hold just the values they had when it was
// encrypted. After the last round j is -1, but it is not read again.
inline void _rc2_rmix(uint16_t R[4], const Rc2Key* L, int& j) {
  for (int i = 3; i >= 0; --i) {
    R[i] = ror16(R[i], _rc2_s[i]);
    uint16_t a = R[(i + 3) & 3], b = R[(i + 2) & 3], c = R[(i + 1) & 3];
    R[i] = uint16_t(R[i] - K(L, j) - (a & b) - (uint16_t(~a) & c));
    --j;
  }
}
// The words go from 3 down to 0 so that each index comes from the same neighbour value _rc2_mash
// used. Going upwards would pick other key words.
inline void _rc2_rmash(uint16_t R[4], const Rc2Key* L) {
  for (int i = 3; i >= 0; --i) R[i] = uint16_t(R[i] - K(L, R[(i + 3) & 3] & 63));
}

// The block's words are read little-endian byte by byte, so no word swap is
// needed on any host.
inline void pl_load(uint16_t R[4], const uint8_t b[8]) {
  for (int i = 0; i < 4; ++i) R[i] = uint16_t(b[2 * i] | (b[2 * i + 1] << 8));
}
inline void pl_store(uint8_t b[8], const uint16_t R[4]) {
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = uint8_t(R[i]);
    b[2 * i + 1] = uint8_t(R[i] >> 8);
  }
}

}  // namespace

// Expands eight key bytes into 16 pairs of subkey words, in encryption order. des walks them
// backwards to decrypt, so one schedule serves both directions.
void des_initialize(const uint8_t key[8], DesKeySchedule* ks) noexcept {
  // Key bits pass through these locals only; they are wiped at the end.
  struct {
    uint64_t k, cd;
    uint32_t c, d, g[8];
  } t{};
  t.k = load64(key);
  // PC-1: 56 bits into C (28) and D (28).
  for (int i = 0; i < 28; ++i) {
    // Bit n of the key sits at shift 64 - n, so the first entry, 57, reads shift 7. The bits are
    // pushed in from the right, which leaves the first one at the top of the 28.
    t.c = (t.c << 1) | uint32_t((t.k >> (64 - kPC1[i])) & 1);
    t.d = (t.d << 1) | uint32_t((t.k >> (64 - kPC1[i + 28])) & 1);
  }
  for (int round = 0; round < 16; ++round) {
    int s = double_shift[round] ? 2 : 1;
    // Rotates within 28 bits; the mask removes what the left shift pushes above them. The
    // rotations add up from round to round, and over all 16 rounds they total 28, a full turn.
    t.c = ((t.c << s) | (t.c >> (28 - s))) & 0x0FFFFFFF;
    t.d = ((t.d << s) | (t.d >> (28 - s))) & 0x0FFFFFFF;
    t.cd = (uint64_t(t.c) << 28) | t.d;  // 56 bits, bit 1 = bit 55
    // PC-2 (the Sel selection): 48 bits, as eight 6-bit groups.
    for (auto& g : t.g) g = 0;
    for (int i = 0; i < 48; ++i) {
      uint32_t bit = uint32_t((t.cd >> (56 - kPC2[i])) & 1);
      // Six pushes fill a group, which is why the groups must be zero at the start of each round;
      // left-over bits would spill into the neighbouring byte of the subkey word.
      t.g[i / 6] = (t.g[i / 6] << 1) | bit;
    }
    // Even and odd groups go to separate words, one per byte, so feistel reaches each with a
    // single shift. This order and the shifts there must change together.
    ks->k[round][0] = (t.g[0] << 24) | (t.g[2] << 16) | (t.g[4] << 8) | t.g[6];
    ks->k[round][1] = (t.g[1] << 24) | (t.g[3] << 16) | (t.g[5] << 8) | t.g[7];
  }
  // A plain memset just before the end of the function could be dropped as a dead store;
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(&t, sizeof t);
}

// Transforms one block in place. Direction 0 encrypts and any other value decrypts; the rounds are
// the same, only the subkeys are taken from 15 down to 0.
void des(const DesKeySchedule* ks, uint8_t block[8], int direction) noexcept {
  uint64_t x = permute(kIPTable, load64(block));
  uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
  if (direction == 0) {
    for (int i = 0; i < 16; ++i) {
      // The old right half is needed twice: as input to feistel and as the next left half. It has
      // to be saved before r is overwritten.
      uint32_t t = r;
      r = l ^ feistel(r, ks->k[i]);
      l = t;
    }
  } else {
    for (int i = 15; i >= 0; --i) {
      uint32_t t = r;
      r = l ^ feistel(r, ks->k[i]);
      l = t;
    }
  }
  // The halves are swapped before the final permutation.
  x = (uint64_t(r) << 32) | l;
  store64(block, permute(kFPTable, x));
}

void des_encrypt(uint8_t block[8], const DesKeySchedule* ks) noexcept { des(ks, block, 0); }
void des_decrypt(uint8_t block[8], const DesKeySchedule* ks) noexcept { des(ks, block, 1); }
void des_finalize(DesKeySchedule*) noexcept {}

// Expands T key bytes to 128 and then limits the strength to T1 bits. T must be 1 to 128 and T1 1
// to 1024, or the indexes leave the array.
void rc2_init(Rc2Key* key, const uint8_t* k, int T, int T1) noexcept {
  uint8_t* L = key->L;
  std::memcpy(L, k, size_t(T));
  // Each new byte depends on the one before it and the one T places back: with T = 8, L[8] comes
  // from L[7] + L[0], modulo 256. With T = 128 the loop does not run.
  for (int i = T; i < 128; ++i) L[i] = _rc2_pitable[(L[i - 1] + L[i - T]) & 0xFF];
  int T8 = (T1 + 7) / 8;
  // Keeps only the effective bits of the topmost counted byte. T1 = 40 gives T8 = 5 and a mask of
  // 255; T1 = 63 gives T8 = 8 and 255 % 128 = 127.
  uint8_t TM = uint8_t(255 % (1u << (8 + T1 - 8 * T8)));
  L[128 - T8] = _rc2_pitable[L[128 - T8] & TM];
  // Rewrites the rest downwards from the last T8 bytes, so the whole table depends on T1 bits at
  // most. For T1 = 40, bytes 123 to 127 stay and L[122] comes from L[123] ^ L[127].
  for (int i = 127 - T8; i >= 0; --i) L[i] = _rc2_pitable[L[i + 1] ^ L[i + T8]];
}

void rc2_encrypt(uint8_t block[8], const Rc2Key* L) noexcept {
  uint16_t R[4];
  pl_load(R, block);
  // Counts the key words used. The 5 + 6 + 5 mixing rounds take four each, so all 64 are used
  // exactly once; the mashing rounds in between leave j alone.
  int j = 0;
  for (int i = 0; i < 5; ++i) _rc2_mix(R, L, j);
  _rc2_mash(R, L);
  for (int i = 0; i < 6; ++i) _rc2_mix(R, L, j);
  _rc2_mash(R, L);
  for (int i = 0; i < 5; ++i) _rc2_mix(R, L, j);
  pl_store(block, R);
}

void rc2_decrypt(uint8_t block[8], const Rc2Key* L) noexcept {
  uint16_t R[4];
  pl_load(R, block);
  // Starts at the last key word and runs down to 0. The 5, 6, 5 grouping reads the same backwards,
  // so the mashing steps fall in the matching places.
  int j = 63;
  for (int i = 0; i < 5; ++i) _rc2_rmix(R, L, j);
  _rc2_rmash(R, L);
  for (int i = 0; i < 6; ++i) _rc2_rmix(R, L, j);
  _rc2_rmash(R, L);
  for (int i = 0; i < 5; ++i) _rc2_rmix(R, L, j);
  pl_store(block, R);
}
