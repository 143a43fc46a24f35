// JSON in one place: records declare their keys once and get a strict API
// decoder, an in-place state decoder and a compact, byte-stable encoder.
//
// A record is a struct with a member template listing its keys in order:
//
//   struct Scope {
//     std::string mode;
//     std::optional<std::vector<std::string>> server_ids;  // null when absent
//     template <class V> void visit(V& v) {
//       v("mode", mode);
//       v("server_ids", server_ids, json::kOmitEmpty);
//     }
//   };
//
// Field flags: json::kOmitEmpty leaves the key out when the value is empty
// (false, 0, "", empty list or map, nullopt, a null Value). A present optional
// is never empty, nor is a record.
//
// Supported field types: bool, integers (int, int64_t, uint16_t, ...), double,
// std::string, common::SysTime, std::vector<T>, std::map<std::string, T>,
// std::optional<T>, json::Value, and records, nested in any way. A SysTime is
// written as its RFC 3339 text in UTC with up to nine fractional digits
// (formatRFC3339Nano) and read back with parseRFC3339; it is never empty.
//
// A type may take its JSON form into its own hands with free functions found
// by argument-dependent lookup (either or both):
//   json::Value toJsonValue(const T&);
//   void fromJsonValue(const json::Value&, T&, json::DecodeMode);
// fromJsonValue is never called for a JSON null (null leaves the value as it
// is) and reports a bad value by throwing Error. Under kOmitEmpty such a type
// is empty when its JSON is null, false, 0, "", [] or {}.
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

// A parsed JSON value that keeps object keys in their order. Duplicate keys
// keep the first position and the last value.
using Value = nlohmann::ordered_json;

enum Flags : unsigned { kNone = 0, kOmitEmpty = 1u << 0 };

// Which decoder runs: kStrict refuses undeclared keys, kState ignores them.
enum class DecodeMode { kStrict, kState };

// Compact encoding: no white space, record keys in declared
// order, map keys sorted bytewise, a Value's object keys in its own order;
// strings with ", \ and control characters escaped (\n, \r, \t, else \u00XX),
// "<", ">", "&", U+2028, U+2029 as \u escapes and each byte of invalid UTF-8
// as \ufffd; integers in decimal, doubles in the shortest form that reads
// back, exponent form below 1e-6 and from 1e21 on); std::nullopt as null,
// empty vectors as [] and empty maps as {}.
// NaN and infinities throw "json: unsupported value: NaN" (or +Inf, -Inf).
template <class T> std::string encode(const T& value);
// Indented by `indent` per level: one element per line, "key": value,
// empty lists and objects stay [] and {}, no final newline.
template <class T> std::string encodeIndent(const T& value, std::string_view indent = "  ");

// Parses exactly the first JSON value of `text` (white space may precede it);
// `rest` (when given) receives the text after it, untouched. Errors:
//   "json: <parser's message>" (syntax; the input itself is never quoted),
//   "json: exceeded max depth" (more than 10000 nested lists and objects),
//   "json: invalid character 'ï' looking for beginning of value" (a BOM).
Value parseFirst(std::string_view text, std::string_view* rest = nullptr);
// Exactly one JSON value: as parseFirst, and only white space may follow it,
// else "json: trailing data".
Value parseOne(std::string_view text);
// Whether parseOne accepts the text, told without building the value.
bool isOneValue(std::string_view text);
// Encodes a Value with the encoder's rules.
std::string encodeValue(const Value& v);
std::string encodeValueIndent(const Value& v, std::string_view indent = "  ");

// Both decoders fill `out` in place:
//   - keys match exactly (case-sensitive); absent keys keep the preset value;
//   - null leaves a scalar or record alone, empties a vector or map and resets
//     an optional; a Value takes null;
//   - a record decodes in place, also inside a present optional;
//   - a vector is replaced by fresh elements;
//   - a map keeps its other entries; each decoded entry is a fresh element;
//   - a type mismatch is refused: a string into a number, a fraction or an
//     exponent into an integer, an integer out of the target's range, ...
// Type errors read "json: cannot unmarshal <string|number|number 1.5|bool|
// array|object> into <value|field a.b> of type <int64|[]string|struct|...>",
// naming the record keys that lead to the field.
//
// The strict API decoder: exactly one value (white space may follow, anything
// else is "json: trailing data"), and every object key must be declared by the
// record at every depth ("json: unknown field \"k\""), and no object at any
// depth names a key twice ("json: duplicate key \"k\"").
template <class T> void decodeStrict(std::string_view text, T& out);
template <class T> void decodeStrictValue(const Value& v, T& out);
// The state decoder: as above, but keys the record does not declare are ignored.
template <class T> void decodeState(const Value& v, T& out);
// decodeState(parseFirst(text, rest), out) with the same result and errors,
// but without building the Value where the text allows (a state file of
// many records is decoded at a fraction of the cost).
template <class T> void decodeStateText(std::string_view text, T& out, std::string_view* rest = nullptr);

// Conversions used by the templates above (and by custom types).
template <class T> Value toValue(const T& value);

}  // namespace common::json

#include "common/json_impl.h"
