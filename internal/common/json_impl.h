// Templates behind common/json.h; include that header, not this one.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/timefmt.h"

namespace common::json {
namespace detail {

// The encoder's text, appended to without std::string's checks per call.
class Output {
 public:
  Output& operator+=(char c) {
    if (size_ == text_.size()) grow(1);
    text_[size_++] = c;
    return *this;
  }
  Output& operator+=(std::string_view s) {
    if (text_.size() - size_ < s.size()) grow(s.size());
    std::char_traits<char>::copy(text_.data() + size_, s.data(), s.size());
    size_ += s.size();
    return *this;
  }
  // '"', s, '"' and after: s needs no escape.
  void quoted(std::string_view s, std::string_view after) {
    const std::size_t n = s.size() + 2 + after.size();
    if (text_.size() - size_ < n) grow(n);
    char* p = text_.data() + size_;
    *p++ = '"';
    p = std::char_traits<char>::copy(p, s.data(), s.size()) + s.size();
    *p++ = '"';
    std::char_traits<char>::copy(p, after.data(), after.size());
    size_ += n;
  }
  std::string take() {
    text_.resize(size_);
    size_ = 0;
    return std::move(text_);
  }

 private:
  void grow(std::size_t n) { text_.resize(std::max(2 * text_.size(), size_ + n + 64)); }
  std::string text_;  // its first size_ bytes are written
  std::size_t size_ = 0;
};

// Receives the encoder's events; writes text (Writer) or builds a Value
// (Builder). Both are implemented in json.cpp.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string_view indent) : indent_(indent), pretty_(true) {}
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsignedInteger(std::uint64_t u);
  void number(double d);
  void string(std::string_view s);
  void value(const Value& v);
  std::string take() { return out_.take(); }

 private:
  void beforeValue();
  void newline();
  // A string's JSON text, then `after`.
  void quoted(std::string_view s, std::string_view after);
  Output out_;
  std::string indent_;
  bool pretty_ = false;
  bool afterKey_ = false;
  std::vector<char> open_;  // per open list or object: has it an element yet
};

class Builder {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void null() { put(Value(nullptr)); }
  void boolean(bool b) { put(Value(b)); }
  void integer(std::int64_t i) { put(Value(i)); }
  void unsignedInteger(std::uint64_t u) { put(Value(u)); }
  void number(double d);
  void string(std::string_view s) { put(Value(std::string(s))); }
  void value(const Value& v) { put(Value(v)); }
  Value take() { return std::move(root_); }

 private:
  Value* put(Value v);
  Value root_;
  std::vector<Value*> open_;
  std::string key_;
};

struct DecodeContext {
  DecodeMode mode;
  std::vector<std::string_view> path;  // record keys from the top, for error texts
};

[[noreturn]] void throwTypeError(const Value& v, const std::string& type, const DecodeContext& ctx,
                                 bool numberText);
[[noreturn]] void throwUnknownField(std::string_view key);
// A time text that is not RFC 3339.
[[noreturn]] void throwTimeError(const DecodeContext& ctx);
// parseFirst, optionally refusing a key repeated in one object.
Value parseFirstValue(std::string_view text, std::string_view* rest, bool refuseRepeats);
// parseFirstValue, then only white space may follow.
Value parseDocument(std::string_view text, bool refuseRepeats = false);

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
// Only std::map's own order, which is bytewise (std::char_traits<char> compares unsigned).
template <class T, class A>
struct IsMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A> struct IsMap<std::map<std::string, T, std::less<>, A>> : std::true_type {};

struct RecordProbe {
  template <class F> void operator()(std::string_view, F&, unsigned = kNone) {}
};

template <class T>
concept Record = std::is_class_v<T> && requires(T& t, RecordProbe& p) {
  t.visit(p);
};
template <class T>
concept CustomEncode = requires(const T& t) {
  { toJsonValue(t) } -> std::convertible_to<Value>;
};
template <class T>
concept CustomDecode = requires(const Value& v, T& t, DecodeMode m) {
  fromJsonValue(v, t, m);
};
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class T> std::string typeName() {
  if constexpr (std::same_as<T, Value>) {
    return "interface {}";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, SysTime>) {
    return "time.Time";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    return "struct";
  } else {
    return "value";
  }
}

// ---- encoding ----

template <class Sink, class T> void encodeTo(Sink& s, const T& x);

template <class T> bool isEmpty(const T& x) {
  if constexpr (CustomEncode<T>) {
    Value v = toJsonValue(x);
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.template get<bool>();
    if (v.is_number()) return v == 0;
    if (v.is_string()) return v.template get_ref<const std::string&>().empty();
    return (v.is_array() || v.is_object()) && v.empty();
  } else if constexpr (std::same_as<T, Value>) {
    return x.is_null();
  } else if constexpr (std::same_as<T, bool>) {
    return !x;
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return x == 0;
  } else if constexpr (std::same_as<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return x.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !x.has_value();
  } else {
    return false;  // records are never empty
  }
}

template <class Sink> struct FieldEncoder {
  Sink& sink;
  template <class F> void operator()(std::string_view name, const F& field, unsigned flags = kNone) {
    if ((flags & kOmitEmpty) && isEmpty(field)) return;
    sink.key(name);
    encodeTo(sink, field);
  }
};

template <class Sink, class T> void encodeTo(Sink& s, const T& x) {
  if constexpr (CustomEncode<T>) {
    s.value(toJsonValue(x));
  } else if constexpr (std::same_as<T, Value>) {
    s.value(x);
  } else if constexpr (std::same_as<T, bool>) {
    s.boolean(x);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      s.integer(static_cast<std::int64_t>(x));
    } else {
      s.unsignedInteger(static_cast<std::uint64_t>(x));
    }
  } else if constexpr (std::same_as<T, double>) {
    s.number(x);
  } else if constexpr (std::same_as<T, std::string>) {
    s.string(x);
  } else if constexpr (std::same_as<T, SysTime>) {
    s.string(formatRFC3339Nano(x));
  } else if constexpr (IsOptional<T>::value) {
    if (x) {
      encodeTo(s, *x);
    } else {
      s.null();
    }
  } else if constexpr (IsVector<T>::value) {
    s.beginArray();
    for (const auto& e : x) encodeTo(s, static_cast<const typename T::value_type&>(e));
    s.endArray();
  } else if constexpr (IsMap<T>::value) {
    s.beginObject();
    for (const auto& [k, e] : x) {
      s.key(k);
      encodeTo(s, e);
    }
    s.endObject();
  } else if constexpr (Record<T>) {
    FieldEncoder<Sink> fields{s};
    s.beginObject();
    const_cast<T&>(x).visit(fields);  // visit only reads here
    s.endObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---- decoding ----

template <class T> void decodeInto(const Value& v, T& out, DecodeContext& ctx);

struct FieldDecoder {
  std::string_view key;
  const Value& value;
  DecodeContext& ctx;
  bool found = false;
  template <class F> void operator()(std::string_view name, F& field, unsigned = kNone) {
    if (found || name != key) return;
    found = true;
    ctx.path.push_back(name);
    decodeInto(value, field, ctx);
    ctx.path.pop_back();
  }
};

template <class T> void decodeInteger(const Value& v, T& out, DecodeContext& ctx) {
  using Limits = std::numeric_limits<T>;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(Limits::max())) throwTypeError(v, typeName<T>(), ctx, true);
    out = static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    bool fits =
        std::is_signed_v<T>
            ? i >= static_cast<std::int64_t>(Limits::min()) && i <= static_cast<std::int64_t>(Limits::max())
            : i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(Limits::max());
    if (!fits) throwTypeError(v, typeName<T>(), ctx, true);
    out = static_cast<T>(i);
  } else {
    throwTypeError(v, typeName<T>(), ctx, true);
  }
}

template <class T> void decodeInto(const Value& v, T& out, DecodeContext& ctx) {
  if constexpr (CustomDecode<T>) {
    if (!v.is_null()) fromJsonValue(v, out, ctx.mode);
  } else if constexpr (std::same_as<T, Value>) {
    out = v;
  } else if (v.is_null()) {
    if constexpr (IsOptional<T>::value) {
      out.reset();
    } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
      out.clear();
    }
  } else if constexpr (std::same_as<T, bool>) {
    if (!v.is_boolean()) throwTypeError(v, typeName<T>(), ctx, false);
    out = v.get<bool>();
  } else if constexpr (Integer<T>) {
    decodeInteger(v, out, ctx);
  } else if constexpr (std::same_as<T, double>) {
    if (!v.is_number()) throwTypeError(v, typeName<T>(), ctx, false);
    out = v.get<double>();
  } else if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) throwTypeError(v, typeName<T>(), ctx, false);
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::same_as<T, SysTime>) {
    if (!v.is_string()) throwTypeError(v, typeName<T>(), ctx, false);
    auto t = parseRFC3339(v.get_ref<const std::string&>());
    if (!t) throwTimeError(ctx);
    out = *t;
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    decodeInto(v, *out, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) throwTypeError(v, typeName<T>(), ctx, false);
    T fresh;
    fresh.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type elem{};
      decodeInto(e, elem, ctx);
      fresh.push_back(std::move(elem));
    }
    out = std::move(fresh);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) throwTypeError(v, typeName<T>(), ctx, false);
    for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
      typename T::mapped_type elem{};
      decodeInto(e, elem, ctx);
      out.insert_or_assign(k, std::move(elem));
    }
  } else if constexpr (Record<T>) {
    if (!v.is_object()) throwTypeError(v, typeName<T>(), ctx, false);
    for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
      FieldDecoder field{k, e, ctx};
      out.visit(field);
      if (!field.found && ctx.mode == DecodeMode::kStrict) throwUnknownField(k);
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---- the state decoder straight from text ----
//
// The state decoder's fast path fills the target while the parser reads,
// without building a Value first. It takes only inputs whose result is
// certain to be the Value path's: anything else (a key repeated in a
// record, a type mismatch, a syntax error, too deep a nesting) makes it give
// up, and decodeStateText starts over on the Value path, which gives the
// result or the error.

struct SlotOps;
// Where a value goes: a field and what its type does with the parser's
// events. No ops: a key the record does not declare, whose value is skipped.
struct Slot {
  void* field = nullptr;
  const SlotOps* ops = nullptr;
};

// What an object or array opening on a field becomes.
enum class Opened { kRecord, kArray, kMap, kBuild };

struct SlotOps {
  // null, a boolean or a number, as a small Value.
  void (*scalar)(void* field, const Value& v, DecodeContext& ctx);
  // A string.
  void (*string)(void* field, std::string_view s, DecodeContext& ctx);
  // An object (or array) starts on the field; an optional moves field and
  // ops on to its value. Throws when the field takes no such thing.
  Opened (*open)(void*& field, const SlotOps*& ops, bool object);
  // In a record: the field of key k and its position among the keys.
  Slot (*key)(void* record, std::string_view k, std::size_t& index);
  // In a list: a fresh element at its end.
  Slot (*element)(void* list);
  // In a map: a fresh entry under k.
  Slot (*entry)(void* map, std::string_view k);
  // A kBuild field's whole value, built as a Value.
  void (*built)(void* field, const Value& v, DecodeContext& ctx);
};

// Thrown inside the fast path to give up; never leaves it.
struct StreamGiveUp {};

template <class T> const SlotOps& slotOps();
template <class T> Slot slotOf(T& x) { return {&x, &slotOps<T>()}; }

struct SlotFinder {
  std::string_view key;
  Slot slot;
  std::size_t index = 0;
  std::size_t seen = 0;
  template <class F> void operator()(std::string_view name, F& field, unsigned = kNone) {
    if (!slot.ops && name == key) {
      slot = slotOf(field);
      index = seen;
    }
    ++seen;
  }
};

template <class T> const SlotOps& slotOps() {
  static constexpr SlotOps kOps{
      [](void* field, const Value& v, DecodeContext& ctx) { decodeInto(v, *static_cast<T*>(field), ctx); },
      [](void* field, std::string_view s, DecodeContext& ctx) {
        T& out = *static_cast<T*>(field);
        if constexpr (std::same_as<T, std::string>) {
          out.assign(s);
        } else if constexpr (std::same_as<T, std::optional<std::string>>) {
          out.emplace(s);
        } else {
          decodeInto(Value(std::string(s)), out, ctx);
        }
      },
      [](void*& field, const SlotOps*& ops, [[maybe_unused]] bool object) -> Opened {
        [[maybe_unused]] T& out = *static_cast<T*>(field);
        if constexpr (CustomDecode<T> || std::same_as<T, Value>) {
          return Opened::kBuild;
        } else if constexpr (IsOptional<T>::value) {
          if (!out) out.emplace();
          field = &*out;
          ops = &slotOps<typename T::value_type>();
          return ops->open(field, ops, object);
        } else if constexpr (IsVector<T>::value) {
          if (object) throw StreamGiveUp{};
          out.clear();
          return Opened::kArray;
        } else if constexpr (IsMap<T>::value) {
          if (!object) throw StreamGiveUp{};
          return Opened::kMap;
        } else if constexpr (Record<T>) {
          if (!object) throw StreamGiveUp{};
          return Opened::kRecord;
        } else {
          throw StreamGiveUp{};
        }
      },
      []([[maybe_unused]] void* record, [[maybe_unused]] std::string_view k,
         [[maybe_unused]] std::size_t& index) -> Slot {
        if constexpr (Record<T> && !CustomDecode<T>) {
          SlotFinder finder{k, {}};
          static_cast<T*>(record)->visit(finder);
          index = finder.index;
          return finder.slot;
        } else {
          throw StreamGiveUp{};
        }
      },
      []([[maybe_unused]] void* list) -> Slot {
        if constexpr (IsVector<T>::value) {
          auto& v = *static_cast<T*>(list);
          v.emplace_back();
          return slotOf(v.back());
        } else {
          throw StreamGiveUp{};
        }
      },
      []([[maybe_unused]] void* map, [[maybe_unused]] std::string_view k) -> Slot {
        if constexpr (IsMap<T>::value) {
          auto& m = *static_cast<T*>(map);
          return slotOf(m.insert_or_assign(std::string(k), typename T::mapped_type{}).first->second);
        } else {
          throw StreamGiveUp{};
        }
      },
      [](void* field, const Value& v, DecodeContext& ctx) { decodeInto(v, *static_cast<T*>(field), ctx); },
  };
  return kOps;
}

// Root's value before a decode, and how to set root back to it.
struct Preset {
  const void* value;
  void (*restore)(void* root, const void* value);
};

// Fills root from the first JSON value of text (rest as parseFirst gives
// it); false when it gave up, with root and rest left in any state. With a
// preset, plain text is read once instead of checked first and then read.
bool decodeStateStream(std::string_view text, std::string_view* rest, Slot root,
                       const Preset* preset = nullptr);

}  // namespace detail

template <class T> std::string encode(const T& value) {
  detail::Writer w;
  detail::encodeTo(w, value);
  return w.take();
}

template <class T> std::string encodeIndent(const T& value, std::string_view indent) {
  detail::Writer w(indent);
  detail::encodeTo(w, value);
  return w.take();
}

template <class T> Value toValue(const T& value) {
  detail::Builder b;
  detail::encodeTo(b, value);
  return b.take();
}

template <class T> void decodeStrictValue(const Value& v, T& out) {
  detail::DecodeContext ctx{DecodeMode::kStrict, {}};
  detail::decodeInto(v, out, ctx);
}

template <class T> void decodeStrict(std::string_view text, T& out) {
  decodeStrictValue(detail::parseDocument(text, true), out);
}

template <class T> void decodeState(const Value& v, T& out) {
  detail::DecodeContext ctx{DecodeMode::kState, {}};
  detail::decodeInto(v, out, ctx);
}

template <class T> void decodeStateText(std::string_view text, T& out, std::string_view* rest) {
  T preset = out;
  const detail::Preset back{
      &preset, [](void* root, const void* value) { *static_cast<T*>(root) = *static_cast<const T*>(value); }};
  if (detail::decodeStateStream(text, rest, detail::slotOf(out), &back)) return;
  out = std::move(preset);
  decodeState(parseFirst(text, rest), out);
}

}  // namespace common::json
