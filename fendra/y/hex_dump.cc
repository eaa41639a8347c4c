/*
 * Formats bytes as dump lines, building the hex and character columns together in one pass over
 * each line.
 */
#include "fendra/y/hex_dump.h"

#include <fmt/format.h>

namespace fendra::y {

std::string HexDump(std::string_view data) {
  std::string out;
  for (size_t line = 0; line < data.size(); line += 16) {
    out += fmt::format("{:08x}  ", line);
    std::string chars;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        auto b = static_cast<unsigned char>(data[line + i]);
        out += fmt::format("{:02x} ", b);
        chars += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
      } else {
        // Three blanks replace each missing byte, so a short last line keeps its character column
        // aligned.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + chars + "|\n";
  }
  return out;
}

}  // namespace fendra::y
