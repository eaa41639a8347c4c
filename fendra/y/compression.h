// Zstandard helpers shared by the table builder (compression) and the table
// reader (decompression).
//
// Thread-safe: each thread keeps its own compression and decompression
// contexts, created on first use and reused for every call on that thread.
// The level is passed on every call, so tables written at different levels
// in one process each get their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fendra/y/status.h"

namespace fendra::y {

// Worst-case size of the Zstandard frame of n bytes:
// n + n/256 + ((128 KiB - n) / 2048 when n < 128 KiB, else 0).
inline constexpr size_t ZSTDCompressBound(size_t n) {
  constexpr size_t k128K = size_t{128} << 10;
  return n + n / 256 + (n < k128K ? (k128K - n) / 2048 : 0);
}

// Compresses src as one Zstandard frame (content size recorded) into dst,
// which has room for dstCap bytes (ZSTDCompressBound(src.size()) always
// suffices). Returns the frame's length.
StatusOr<size_t> ZSTDCompress(char* dst, size_t dstCap, std::string_view src, int level);

// Decodes one Zstandard frame of about sizeHint bytes (the table reader
// passes its block size). A frame whose header records a content size below
// 2 x sizeHint is decoded in one step into exactly that size; any other is
// decoded into sizeHint x 1.2 bytes that grow as needed, up to maxSize
// bytes, beyond which the frame is refused. Fails with "failed to
// decompress" wrapped around the cause.
StatusOr<std::string> ZSTDDecompress(std::string_view src, size_t sizeHint, size_t maxSize);

}  // namespace fendra::y
