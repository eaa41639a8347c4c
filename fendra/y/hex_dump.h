// HexDump: the canonical dump, 16 bytes a line with the offset, the bytes
// in hex (an extra space after the eighth) and the printable characters:
//
//   00000000  6b ff ff ff ff ff ff ff  fe                       |k........|
#pragma once

#include <string>
#include <string_view>

namespace fendra::y {

std::string HexDump(std::string_view data);

}  // namespace fendra::y
