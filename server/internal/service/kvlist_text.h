// A one-line, readable rendering of a key/value list for diagnostic lines
// (the "collector: Upload: started" line):
//
//   {name: 'run-1', step: 42, loss: 0.25, ok: true, tags: ['a', 'b'],
//    blob: base64:AAEC, cfg: {lr: 0.001}, none: null}
//
// Keys are bare unless they hold something other than printable characters
// outside " :,{}[]'\"\\", or are empty; then they are quoted like strings.
// Strings are single-quoted with the quote and the backslash escaped and
// every character that is not printable written as an escape
// (text::AppendEscaped), so the rendering is one line of printable text.
// Integers and doubles are written as numbers (doubles as in the stored
// JSON form, NaN and infinities bare), bytes as base64:..., a value with
// nothing set or a pair without a value as null. An absent list renders as
// {}.
//
// The rendering is capped at maxBytes: past the cap it is cut (on a
// character boundary) and ends in a marker " ...[N bytes left out]" that
// counts the bytes of the full rendering that were not written, so a large
// request cannot flood standard error. The full rendering is never built:
// past the cap only its length is counted.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>

#include "common/v1/common.pb.h"

namespace trelvin::service {

// The cap of the rendering in the Upload line.
inline constexpr size_t kUploadRenderLimit = 4096;

// REQUIRES: maxBytes >= 64 (room for the marker). list may be null.
std::string RenderKeyValueList(const trelvin::proto::common::v1::KeyValueList* list,
                               size_t maxBytes = kUploadRenderLimit);

}  // namespace trelvin::service
