// The bloom filter of a table and the key hash it is built over.
//
// A filter is nBytes of bit array followed by one byte holding the probe
// count k. Bit i of the array is bit (i mod 8), least significant first, of
// byte i / 8. Each key sets k bits by double hashing: starting from its hash
// h and stepping by h rotated right by 17 bits, modulo the number of bits.
//
//   +------------------------------+-------+
//   | bit array (nBytes, >= 8)     | k (1) |
//   +------------------------------+-------+
//
// The filter is persisted in the table index: Hash, the sizing and the
// probe sequence are part of the file format.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fendra::table {

// The 32-bit hash of a user key (the key without its version suffix).
uint32_t Hash(std::string_view userKey);

// Bits per key for a false-positive rate p: ceil(-ln(p) / ln 2), computed
// as the format defines it (7 for 0.01, 10 for 0.001, 5 for 0.05).
int BloomBitsPerKey(int numEntries, double p);

// Appends the filter over keyHashes with bitsPerKey bits per key (negative
// counts as 0) to dst: at least 64 bits, k = bitsPerKey x 0.69 clamped to 1..30.
void appendFilter(std::string* dst, const std::vector<uint32_t>& keyHashes, int bitsPerKey);

// False only when the key with this hash is certainly absent. A filter
// shorter than 2 bytes contains nothing; a probe count above 30 (reserved)
// contains everything.
bool MayContain(std::string_view filter, uint32_t h);

}  // namespace fendra::table
