// Small builders for AnyValue trees in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/v1/common.pb.h"

namespace trelvin::service::builders {

using trelvin::proto::common::v1::AnyValue;
using trelvin::proto::common::v1::KeyValue;
using trelvin::proto::common::v1::KeyValueList;

// No field is set, which differs from an empty string, array or list.
inline AnyValue None() { return AnyValue(); }
inline AnyValue Str(std::string s) {
  AnyValue v;
  v.set_string_value(std::move(s));
  return v;
}
inline AnyValue Bool(bool b) {
  AnyValue v;
  v.set_bool_value(b);
  return v;
}
inline AnyValue Int(int64_t i) {
  AnyValue v;
  v.set_int_value(i);
  return v;
}
inline AnyValue Dbl(double d) {
  AnyValue v;
  v.set_double_value(d);
  return v;
}
inline AnyValue Bytes(std::string b) {
  AnyValue v;
  v.set_bytes_value(std::move(b));
  return v;
}
// Elements are copied because an initializer_list gives const access only. mutable_array_value
// marks the field as set even for Arr({}), so an empty array stays distinct from None().
inline AnyValue Arr(std::initializer_list<AnyValue> elems) {
  AnyValue v;
  auto* a = v.mutable_array_value();
  for (const AnyValue& e : elems) *a->add_values() = e;
  return v;
}

// A pair; without a value when v is nullopt.
struct Pair {
  std::string key;
  std::optional<AnyValue> v;
};

// Keeps the given order and any repeated keys.
inline KeyValueList Pairs(std::initializer_list<Pair> pairs) {
  KeyValueList l;
  for (const Pair& p : pairs) {
    KeyValue* kv = l.add_values();
    kv->set_key(p.key);
    // A nullopt leaves the value field absent, while None() makes it present but empty, so tests
    // can build both cases.
    if (p.v) *kv->mutable_value() = *p.v;
  }
  return l;
}
// Wraps Pairs as a value, so lists can nest inside Arr or another List.
inline AnyValue List(std::initializer_list<Pair> pairs) {
  AnyValue v;
  *v.mutable_kvlist_value() = Pairs(pairs);
  return v;
}

}  // namespace trelvin::service::builders
