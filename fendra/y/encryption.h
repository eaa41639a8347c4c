// AES in counter mode (CTR) and the secure random source.
//
// The key's length picks the cipher: 16, 24 or 32 bytes for AES-128, -192
// or -256. The 16-byte iv is the initial counter block, incremented as one
// big-endian 128-bit number per 16-byte block (standard CTR). Encryption and
// decryption are the same operation. Any other key or iv length is an error.
//
// Thread-safe: every call builds its own cipher context.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "fendra/y/status.h"

namespace fendra::y {

// Length of a counter block, and so of every iv given to the functions below.
inline constexpr size_t kAESBlockSize = 16;

// Writes the encryption of src into dst (room for src.size() bytes; dst may
// equal src.data() for in-place use).
Status XORBlock(char* dst, std::string_view src, std::string_view key, std::string_view iv);

// The encryption of src as a new string.
StatusOr<std::string> XORBlockAllocate(std::string_view src, std::string_view key,
                                       std::string_view iv);

// Where XORBlockStream sends its output, piece by piece.
using StreamWriter = std::function<Status(std::string_view)>;

// Encrypts src in bounded pieces and hands each to w; a failure of the
// cipher or of w is returned wrapped "XORBlockStream error: ...".
Status XORBlockStream(const StreamWriter& w, std::string_view src, std::string_view key,
                      std::string_view iv);

// Fills buf with n bytes from the operating system's cryptographically
// secure random source (through OpenSSL).
Status RandomBytes(char* buf, size_t n);

}  // namespace fendra::y
