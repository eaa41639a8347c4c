// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial value and
// final complement as standard).
//
// Crc32c uses the SSE4.2 crc32 instruction when the CPU has it and a
// slicing-by-8 table otherwise; both agree on every input. Extend continues a
// finished CRC over more bytes: Extend(Crc32c(a), b) == Crc32c(a + b).
//
// Thread-safe (the tables are built once, before main).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fendra::y::crc32c {

uint32_t Extend(uint32_t crc, const char* data, size_t n);
inline uint32_t Extend(uint32_t crc, std::string_view data) {
  return Extend(crc, data.data(), data.size());
}
inline uint32_t Value(std::string_view data) { return Extend(0, data); }

// The two implementations, for tests and benchmarks.
uint32_t ExtendPortable(uint32_t crc, const char* data, size_t n);
uint32_t ExtendHardware(uint32_t crc, const char* data, size_t n);  // REQUIRES: HasHardware()
bool HasHardware();

}  // namespace fendra::y::crc32c
