// The stored form of a value: the JSON text of an AnyValue.
//
// The text is the proto3 JSON mapping of the message with JSON names, on one
// line and without whitespace:
//
//   string_value s   {"stringValue":"s"}
//   bool_value       {"boolValue":true}
//   int_value n      {"intValue":"n"}            64-bit decimal, as a string
//   double_value d   {"doubleValue":d}           see AppendDouble
//   bytes_value b    {"bytesValue":"AAEC"}       standard Base64 with padding
//   array_value      {"arrayValue":{"values":[E1,E2]}}, {"arrayValue":{}} when empty
//   kvlist_value     {"kvlistValue":{"values":[P1,P2]}}, {"kvlistValue":{}} when empty;
//                    each pair {"key":K,"value":V}, the key left out when
//                    empty and the value when absent ({} with neither)
//   nothing set      {}
//
// A set member is written even at its zero value ({"intValue":"0"} is not
// {}). Strings escape only the double quote, the backslash, the controls
// below 0x20 and 0x7F (\b \f \n \r \t, otherwise \u00xx in lowercase);
// everything else, non-ASCII included, is written as UTF-8.
//
// The protocol-buffer library's own JSON printer formats numbers and
// escapes strings differently, which is why this encoder exists: the text
// is stored data and must not change with the library.
//
// Thread-safe: pure functions.
#pragma once

#include <string>

#include "common/v1/common.pb.h"
#include "fendra/y/status.h"

namespace trelvin::service {

// Values nest through arrays and lists; deeper than this is refused rather
// than risking the stack. The message decoder's own recursion limit keeps
// anything that arrives over the wire well inside it.
inline constexpr int kMaxJSONDepth = 100;

// Appends the JSON form of v to *out. Fails for a string or key that is not
// valid UTF-8 (which the decoder refuses on the wire, so only a message
// built in process can hold one) and for nesting past kMaxJSONDepth; *out
// then holds a partial text.
fendra::Status AppendAnyValueJSON(const trelvin::proto::common::v1::AnyValue& v, std::string* out);

// The JSON form of v.
fendra::StatusOr<std::string> AnyValueToJSON(const trelvin::proto::common::v1::AnyValue& v);

// Appends the shortest decimal text that reads back to d: plain notation
// for magnitudes from 1e-6 up to (not including) 1e21, otherwise exponent
// form with an explicit sign (1e+21, 1e-7); "-0" for negative zero; "NaN",
// "Infinity" and "-Infinity" (bare: the JSON encoder adds the quotes).
void AppendDouble(double d, std::string* out);

// Appends the standard Base64 encoding of data, with padding.
void AppendBase64(std::string_view data, std::string* out);

}  // namespace trelvin::service
