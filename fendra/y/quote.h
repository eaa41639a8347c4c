// Quote: a string in double quotes with escapes, for error messages that
// name a path or a key ("Opening file: \"/db/000001.sst\"").
//
// Printable ASCII stays as is (with \" and \\ escaped); the usual short
// escapes for \a \b \f \n \r \t \v; other control bytes and invalid UTF-8
// as \xNN; valid multi-byte UTF-8 stays as is except the C1 controls
// (\u0080 to \u009f).
#pragma once

#include <string>
#include <string_view>

namespace fendra::y {

std::string Quote(std::string_view s);

}  // namespace fendra::y
