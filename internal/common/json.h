// JSON in one place: records declare their keys once and get a strict API
// decoder, an in-place state decoder and a Go-compatible encoder.
//
// A record is a struct with a member template listing its keys in order:
//
//   struct Scope {
//     std::string mode;
//     std::optional<std::vector<std::string>> server_ids;  // null when absent
//     template <class V> void visit(V& v) {
//       v("mode", mode);
//       v("server_ids", server_ids);
//     }
//   };
//
// Field flags: json::kOmitEmpty leaves the key out when the value is empty
// (false, 0, "", empty list or map, nullopt).
//
// Supported field types: bool, integers, double, std::string, std::vector<T>,
// std::map<std::string, T>, std::optional<T>, json::Value, and records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace common::json {

// A parsed JSON value that keeps object keys in their order.
using Value = nlohmann::ordered_json;

enum Flags : unsigned { kNone = 0, kOmitEmpty = 1u << 0 };

// Compact encoding as Go writes it: no white space, record keys in declared
// order, map keys sorted bytewise, "<", ">", "&", U+2028, U+2029 as \u escapes,
// std::nullopt as null, empty vectors as [].
template <class T> std::string encode(const T& value);
// The same, indented with `indent` per level and a newline between elements.
template <class T> std::string encodeIndent(const T& value, std::string_view indent = "  ");

// Parses exactly the first JSON value of `text`; `rest` (when given) receives
// the text after it. Throws Error with the parser's message.
Value parseFirst(std::string_view text, std::string_view* rest = nullptr);
// Encodes a Value with the encoder's rules.
std::string encodeValue(const Value& v);

// The strict API decoder: exactly one value (white space may follow), every
// object key must be declared by the record at every depth. Errors:
//   "json: unknown field \"k\"", "json: cannot unmarshal ...", the parser's message,
//   "json: trailing data".
template <class T> void decodeStrict(std::string_view text, T& out);
// The state decoder: fills `out` in place from one Value. Absent keys keep
// their preset value, unknown keys are ignored, null empties a list or map and
// resets an optional, null into a scalar leaves it alone.
template <class T> void decodeState(const Value& v, T& out);
template <class T> void decodeStrictValue(const Value& v, T& out);

// Conversions used by the templates above (and by custom types).
template <class T> Value toValue(const T& value);

}  // namespace common::json

#include "common/json_impl.h"
