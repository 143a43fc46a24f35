#include "common/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>

namespace common::json {

using namespace std::string_view_literals;

namespace {

constexpr std::size_t kMaxDepth = 10000;  // deeper nesting is refused
constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

// Strings are scanned eight bytes at a time. In a word the first byte of the
// text is the low one; each test below marks the first byte it matches
// exactly (bytes after it may be marked too), so the lowest mark is the
// first match.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

std::uint64_t wordAt(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}
// Bytes below n (n <= 0x80).
constexpr std::uint64_t below(std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }
// Bytes above n (n < 0x80).
constexpr std::uint64_t above(std::uint64_t w, std::uint64_t n) {
  return ((w + kOnes * (0x7f - n)) | w) & kHighs;
}
constexpr std::uint64_t equal(std::uint64_t w, unsigned char c) { return below(w ^ (kOnes * c), 1); }

// Where the first byte from s[i] on that `marks` marks is, s.size() when
// none is.
template <class Marks> std::size_t firstMarked(std::string_view s, std::size_t i, Marks marks) {
  const std::size_t n = s.size();
  const std::size_t from = i;
  for (; i + 8 <= n; i += 8) {
    if (const std::uint64_t m = marks(wordAt(s.data() + i)); m != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(m)) / 8;
    }
  }
  if (i == n) return n;
  if (i > from) {
    // The last word again: its bytes before i passed, so they mark nothing.
    const std::uint64_t m = marks(wordAt(s.data() + n - 8));
    return m == 0 ? n : n - 8 + static_cast<std::size_t>(std::countr_zero(m)) / 8;
  }
  for (; i < n; ++i) {
    if ((marks(static_cast<unsigned char>(s[i])) & 0x80) != 0) return i;
  }
  return n;
}

// Length of the valid UTF-8 sequence starting at s[i], 0 when it is invalid
// (no overlongs, surrogates or code points past U+10FFFF).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned char { return i + k < s.size() ? s[i + k] : 0; };
  unsigned char b0 = at(0);
  if (b0 < 0xc2) return 0;
  if (b0 < 0xe0) return isContinuation(at(1)) ? 2 : 0;
  if (b0 < 0xf0) {
    unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80, hi = b0 == 0xed ? 0x9f : 0xbf;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) ? 3 : 0;
  }
  if (b0 < 0xf5) {
    unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80, hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// What the encoder cannot copy as it is: control bytes, '"', '\\', bytes past
// ASCII (kept as they are only when valid UTF-8) and, unless kKeep, '<', '>'
// and '&'.
enum class Html { kEscape, kKeep };
template <Html kHtml> std::size_t plainEnd(std::string_view s, std::size_t i) {
  return firstMarked(s, i, [](std::uint64_t w) {
    std::uint64_t m = below(w, 0x20) | (w & kHighs) | equal(w, '"') | equal(w, '\\');
    if constexpr (kHtml == Html::kEscape) m |= equal(w, '<') | equal(w, '>') | equal(w, '&');
    return m;
  });
}

// A string's JSON text; s[0, from) is known to need no escape.
template <Html kHtml = Html::kEscape, class Out>
void appendString(Out& out, std::string_view s, std::size_t from = 0) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are goes in at once.
    const std::size_t run = i < from ? from : plainEnd<kHtml>(s, i);
    if (run > i) {
      out += s.substr(i, run - i);
      i = run;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\""sv;
          break;
        case '\\':
          out += "\\\\"sv;
          break;
        case '\n':
          out += "\\n"sv;
          break;
        case '\r':
          out += "\\r"sv;
          break;
        case '\t':
          out += "\\t"sv;
          break;
        default:
          out += "\\u00"sv;  // a control byte, or '<', '>' or '&'
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
      }
      ++i;
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd"sv;  // one replacement per bad byte
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (n == 3 && b == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out += "\\u202"sv;
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xf];
    } else {
      out += s.substr(i, n);
    }
    i += n;
  }
  out += '"';
}

template <class I> void appendInteger(detail::Output& out, I i) {
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, i);
  out += std::string_view(digits, static_cast<std::size_t>(res.ptr - digits));
}

void checkFinite(double d) {
  if (std::isnan(d)) throw Error("json: unsupported value: NaN");
  if (std::isinf(d)) throw Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

// A double as the shortest digits that read back, in plain notation
// unless the magnitude is below 1e-6 or at least 1e21.
void appendFloat(std::string& out, double d) {
  checkFinite(d);
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 2) digits.append(sci.substr(2, e - 2));
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  if (d < 0) out += '-';
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));  // no leading zero: 1e-7, 1e+21
  } else if (exp >= 0) {
    auto intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

// nlohmann's texts without their "[json.exception...] " prefix and without the
// "; last read: '...'" part, which would quote the input (maybe a secret).
std::string parserMessage(const std::string& what) {
  std::string msg = what;
  if (msg.rfind("[json.exception.", 0) == 0) {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  auto lastRead = msg.find("; last read: '");
  if (lastRead != std::string::npos) {
    auto expected = msg.find("'; expected ", lastRead);
    msg.erase(lastRead, expected == std::string::npos ? std::string::npos : expected + 1 - lastRead);
  }
  return "json: " + msg;
}

// Feeds nlohmann's parser and records how far it read.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** high = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *high = p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

// Builds the Value with our depth limit (kMaxDepth) and error texts. Unlike
// nlohmann's own builder it finds a repeated key through an index once an
// object grows, so a body of many keys costs linear time, not quadratic.
class Sax {
 public:
  // refuseRepeats: a key given twice in one object is an error, not "the last wins".
  Sax(Value& root, bool refuseRepeats) : root_(root), refuseRepeats_(refuseRepeats) {}

  bool null() { return place(Value(nullptr)); }
  bool boolean(bool b) { return place(Value(b)); }
  bool number_integer(Value::number_integer_t i) { return number(), place(Value(i)); }
  bool number_unsigned(Value::number_unsigned_t u) { return number(), place(Value(u)); }
  bool number_float(Value::number_float_t f, const std::string&) { return number(), place(Value(f)); }
  bool string(std::string& s) { return place(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(std::string& k);
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = parserMessage(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }
  bool topIsNumber() const { return topIsNumber_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;  // keys scanned linearly below this
  static constexpr std::size_t kFirstRoom = 8;
  struct Level {
    Value* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  void number() {
    if (levels_.empty()) topIsNumber_ = true;
  }
  Value* put(Value&& v) {
    if (levels_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *levels_.back().value;
    if (top.is_array()) {
      auto& arr = top.get_ref<Value::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool place(Value&& v) {
    put(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    if (levels_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    levels_.push_back({put(std::move(container)), nullptr});
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }
  bool repeated(const std::string& k) {
    error_.clear();
    appendString<Html::kKeep>(error_, k);
    error_ = "json: duplicate key " + error_;
    return false;
  }

  Value& root_;
  const bool refuseRepeats_;
  std::vector<Level> levels_;
  Value* slot_ = nullptr;  // where the value of the last key goes
  bool topIsNumber_ = false;
  std::string error_;
};

bool Sax::key(std::string& k) {
  Level& level = levels_.back();
  auto& obj = level.value->get_ref<Value::object_t&>();
  if (level.index) {
    auto [it, added] = level.index->try_emplace(k, obj.size());
    if (!added) {
      if (refuseRepeats_) return repeated(k);
      slot_ = &(obj.begin() + static_cast<std::ptrdiff_t>(it->second))
                   ->second;  // a repeated key: the last value wins
      return true;
    }
  } else {
    for (auto& [existing, v] : obj) {
      if (existing == k) {
        if (refuseRepeats_) return repeated(k);
        slot_ = &v;
        return true;
      }
    }
  }
  // Room for a record's keys at once, instead of growing one key at a time.
  if (obj.empty()) obj.reserve(kFirstRoom);
  obj.emplace_back(std::move(k), nullptr);
  slot_ = &obj.back().second;
  if (!level.index && obj.size() >= kIndexFrom) {
    level.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    for (std::size_t i = 0; i < obj.size(); ++i)
      level.index->emplace((obj.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
  }
  return true;
}

// End of the (already validated) number that starts at s[i]. The lexer reads
// one character past a number, so its position cannot be used.
std::size_t numberEnd(std::string_view s, std::size_t i) {
  auto digit = [&](std::size_t k) { return k < s.size() && isDigit(s[k]); };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.' && digit(i + 1)) {
    i += 2;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (digit(j)) {
      i = j;
      while (digit(i)) ++i;
    }
  }
  return i;
}

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// Runs the handler over the first JSON value of text; where that value ends,
// or nothing when the parser or the handler stopped.
template <class Handler> std::optional<std::size_t> saxFirst(std::string_view text, Handler& handler) {
  const char* high = text.data();
  CountingIterator first{text.data(), &high};
  CountingIterator last{text.data() + text.size(), &high};
  if (!Value::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json, false)) {
    return std::nullopt;
  }
  auto end = static_cast<std::size_t>(high - text.data());
  if (handler.topIsNumber()) {
    std::size_t start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    end = numberEnd(text, start);
  }
  return end;
}

// A plain reading of the common text of state files: objects, lists,
// strings of printable ASCII without escapes, integers of at most 18 digits,
// true, false and null, under an object or list at the top. It gives the
// handler what nlohmann's parser gives for the same text; it declines
// (nothing, before any event when `handler` is null) wherever the text
// leaves that subset, so the parser then reads it.
template <class Handler> class PlainScan {
 public:
  PlainScan(std::string_view text, Handler* handler) : s_(text), h_(handler) {}

  // Where the first value ends; nothing when declined or the handler stopped.
  std::optional<std::size_t> run() {
    skipSpace();
    if (i_ >= s_.size() || (s_[i_] != '{' && s_[i_] != '[')) return std::nullopt;
    if (!value()) return std::nullopt;
    return i_;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  bool take(char c) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool peek(char c) {
    skipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }
  // The text between quotes, i_ on the opening one.
  std::optional<std::string_view> plainString() {
    const std::size_t j = firstMarked(s_, ++i_, [](std::uint64_t w) {
      return below(w, 0x20) | above(w, 0x7e) | equal(w, '"') | equal(w, '\\');
    });
    if (j >= s_.size() || s_[j] != '"') return std::nullopt;
    std::string_view out = s_.substr(i_, j - i_);
    i_ = j + 1;
    return out;
  }
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool number() {
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    const std::size_t start = i_;
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    const std::size_t digits = i_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && s_[start] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    std::uint64_t u = 0;
    for (std::size_t k = start; k < i_; ++k) u = u * 10 + static_cast<std::uint64_t>(s_[k] - '0');
    if (!h_) return true;
    if (negative) return h_->number_integer(-static_cast<Value::number_integer_t>(u));
    return h_->number_unsigned(u);
  }
  bool value() {
    if (++depth_ > kMaxDepth) return false;
    skipSpace();
    if (i_ >= s_.size()) return false;
    bool ok = false;
    switch (s_[i_]) {
      case '{':
        ok = object();
        break;
      case '[':
        ok = array();
        break;
      case '"': {
        auto text = plainString();
        ok = text && (!h_ || h_->string(*text));
        break;
      }
      case 't':
        ok = word("true") && (!h_ || h_->boolean(true));
        break;
      case 'f':
        ok = word("false") && (!h_ || h_->boolean(false));
        break;
      case 'n':
        ok = word("null") && (!h_ || h_->null());
        break;
      default:
        if (s_[i_] != '-' && !isDigit(s_[i_])) return false;
        ok = number();
    }
    --depth_;
    return ok;
  }
  bool object() {
    ++i_;
    if (h_ && !h_->start_object(static_cast<std::size_t>(-1))) return false;
    if (!peek('}')) {
      do {
        if (!peek('"')) return false;
        auto key = plainString();
        if (!key || (h_ && !h_->key(*key))) return false;
        if (!take(':') || !value()) return false;
      } while (take(','));
    }
    if (!take('}')) return false;
    return !h_ || h_->end_object();
  }
  bool array() {
    ++i_;
    if (h_ && !h_->start_array(static_cast<std::size_t>(-1))) return false;
    if (!peek(']')) {
      do {
        if (!value()) return false;
      } while (take(','));
    }
    if (!take(']')) return false;
    return !h_ || h_->end_array();
  }

  std::string_view s_;
  Handler* h_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
};

// The state decoder's fast path (json_impl.h): each event goes straight to
// the field it fills. A record's keys are told apart by their position, so
// one given twice (which the Value path merges) is seen and given up on.
class StreamSax {
 public:
  explicit StreamSax(detail::Slot root) : root_(root) {}

  bool null() { return building() ? top().build->sax.null() : scalar(Value(nullptr)); }
  bool boolean(bool b) { return building() ? top().build->sax.boolean(b) : scalar(Value(b)); }
  bool number_integer(Value::number_integer_t i) {
    return building() ? top().build->sax.number_integer(i) : (number(), scalar(Value(i)));
  }
  bool number_unsigned(Value::number_unsigned_t u) {
    return building() ? top().build->sax.number_unsigned(u) : (number(), scalar(Value(u)));
  }
  bool number_float(Value::number_float_t f, const std::string& text) {
    return building() ? top().build->sax.number_float(f, text) : (number(), scalar(Value(f)));
  }
  // The parser's texts, which a built Value takes over; the plain reading's,
  // which point into the text.
  bool string(std::string& s) {
    return building() ? top().build->sax.string(s) : string(std::string_view(s));
  }
  bool string(std::string_view s);
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& k) { return building() ? top().build->sax.key(k) : key(std::string_view(k)); }
  bool key(std::string_view k);
  bool end_object() { return close(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(false); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  bool topIsNumber() const { return topIsNumber_; }

 private:
  // A Value built for a field that takes one whole (a Value, a custom type).
  struct Build {
    Value root;
    Sax sax{root, false};
    std::size_t depth = 0;
  };
  struct Frame {
    detail::Opened kind;
    detail::Slot slot;          // the record, list or map
    detail::Slot pending;       // a record's or map's field for the next value
    std::uint64_t seen = 0;     // a record's keys given so far, by position
    std::size_t skipDepth = 0;  // inside an undeclared key's value
    std::unique_ptr<Build> build;
  };
  static constexpr std::size_t kMostKeys = 64;

  Frame& top() { return frames_.back(); }
  bool building() const { return !frames_.empty() && frames_.back().build != nullptr; }
  bool skipping() const { return !frames_.empty() && frames_.back().skipDepth > 0; }
  void number() {
    if (frames_.empty()) topIsNumber_ = true;
  }
  // Where the next value goes.
  detail::Slot target() {
    if (frames_.empty()) return std::exchange(root_, {});
    Frame& f = top();
    if (f.kind == detail::Opened::kArray) return f.slot.ops->element(f.slot.field);
    return std::exchange(f.pending, {});
  }
  bool scalar(const Value& v) {
    if (skipping()) return true;
    const detail::Slot slot = target();
    if (slot.ops) slot.ops->scalar(slot.field, v, ctx_);
    return true;
  }
  bool open(bool object);
  bool close(bool object);

  detail::Slot root_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  bool topIsNumber_ = false;
  detail::DecodeContext ctx_{DecodeMode::kState, {}};
};

bool StreamSax::string(std::string_view s) {
  if (skipping()) return true;
  if (building()) {
    std::string text(s);
    return top().build->sax.string(text);
  }
  const detail::Slot slot = target();
  if (slot.ops) slot.ops->string(slot.field, s, ctx_);
  return true;
}

bool StreamSax::key(std::string_view k) {
  if (skipping()) return true;
  if (building()) {
    std::string text(k);
    return top().build->sax.key(text);
  }
  Frame& f = top();
  if (f.kind == detail::Opened::kMap) {
    f.pending = f.slot.ops->entry(f.slot.field, k);
    return true;
  }
  std::size_t index = 0;
  f.pending = f.slot.ops->key(f.slot.field, k, index);
  if (f.pending.ops) {
    if (index >= kMostKeys || (f.seen >> index & 1) != 0) throw detail::StreamGiveUp{};
    f.seen |= std::uint64_t{1} << index;
  }
  return true;
}

bool StreamSax::open(bool object) {
  if (++depth_ > kMaxDepth) throw detail::StreamGiveUp{};
  if (skipping()) return ++top().skipDepth, true;
  if (building()) {
    Build& b = *top().build;
    ++b.depth;
    return object ? b.sax.start_object(0) : b.sax.start_array(0);
  }
  detail::Slot slot = target();
  Frame frame;
  if (!slot.ops) {
    frame.kind = detail::Opened::kRecord;
    frame.skipDepth = 1;
  } else {
    frame.kind = slot.ops->open(slot.field, slot.ops, object);
    frame.slot = slot;
    if (frame.kind == detail::Opened::kBuild) {
      frame.build = std::make_unique<Build>();
      frame.build->depth = 1;
      if (!(object ? frame.build->sax.start_object(0) : frame.build->sax.start_array(0))) return false;
    }
  }
  frames_.push_back(std::move(frame));
  return true;
}

bool StreamSax::close(bool object) {
  --depth_;
  Frame& f = top();
  if (f.skipDepth > 0) {
    if (--f.skipDepth == 0) frames_.pop_back();
    return true;
  }
  if (f.build) {
    Build& b = *f.build;
    if (!(object ? b.sax.end_object() : b.sax.end_array())) return false;
    if (--b.depth > 0) return true;
    f.slot.ops->built(f.slot.field, b.root, ctx_);
  }
  frames_.pop_back();
  return true;
}

}  // namespace

Value parseFirst(std::string_view text, std::string_view* rest) {
  return detail::parseFirstValue(text, rest, false);
}

namespace detail {

Value parseFirstValue(std::string_view text, std::string_view* rest, bool refuseRepeats) {
  if (text.starts_with(kByteOrderMark)) {
    // nlohmann would skip a byte order mark; we refuse it as any other stray byte.
    throw Error("json: invalid character '\xc3\xaf' looking for beginning of value");
  }
  Value root;
  Sax sax(root, refuseRepeats);
  const std::optional<std::size_t> end = saxFirst(text, sax);
  if (!end || !sax.error().empty()) {
    throw Error(sax.error().empty() ? std::string("json: syntax error") : sax.error());
  }
  if (rest) *rest = text.substr(*end);
  return root;
}

bool decodeStateStream(std::string_view text, std::string_view* rest, Slot root, const Preset* preset) {
  if (text.starts_with(kByteOrderMark)) return false;
  try {
    // Once the plain reading has begun to fill root, the parser may read
    // the text only after root is set back to its preset; without one the
    // text is checked plain whole first.
    const bool plain = preset != nullptr || PlainScan<StreamSax>(text, nullptr).run().has_value();
    std::optional<std::size_t> end;
    if (plain) {
      StreamSax sax(root);
      end = PlainScan<StreamSax>(text, &sax).run();
    }
    if (!end && (!plain || preset)) {
      // Not plain, or the handler stopped, which it does again on the parser's events.
      if (plain) preset->restore(root.field, preset->value);
      StreamSax sax(root);
      end = saxFirst(text, sax);
    }
    if (!end) return false;
    if (rest) *rest = text.substr(*end);
    return true;
  } catch (const StreamGiveUp&) {
    return false;
  } catch (const std::exception&) {
    return false;  // a decode error: the Value path tells it
  }
}

}  // namespace detail

Value parseOne(std::string_view text) { return detail::parseDocument(text); }

namespace {

// The checks of Sax without the value: the syntax (the parser's own) and the depth.
class Checker {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Value::number_integer_t) { return number(); }
  bool number_unsigned(Value::number_unsigned_t) { return number(); }
  bool number_float(Value::number_float_t, const std::string&) { return number(); }
  bool string(std::string&) { return true; }
  bool string(std::string_view) { return true; }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool key(std::string&) { return true; }
  bool key(std::string_view) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  bool topIsNumber() const { return topIsNumber_; }

 private:
  bool number() {
    if (depth_ == 0) topIsNumber_ = true;
    return true;
  }
  bool open() { return ++depth_ <= kMaxDepth; }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool topIsNumber_ = false;
};

}  // namespace

bool isOneValue(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return false;
  // The daemon's views are mostly plain text, which the plain reading checks
  // many times faster than the parser; it declines the rest to the parser.
  std::optional<std::size_t> end = PlainScan<Checker>(text, nullptr).run();
  if (!end) {
    Checker checker;
    end = saxFirst(text, checker);
  }
  if (!end) return false;
  for (char c : text.substr(*end)) {
    if (!isSpace(c)) return false;
  }
  return true;
}

std::string encodeValue(const Value& v) {
  detail::Writer w;
  w.value(v);
  return w.take();
}

std::string encodeValueIndent(const Value& v, std::string_view indent) {
  detail::Writer w(indent);
  w.value(v);
  return w.take();
}

namespace detail {

void Writer::newline() {
  out_ += '\n';
  for (std::size_t i = 0; i < open_.size(); ++i) out_ += std::string_view(indent_);
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = 1;
  if (pretty_) newline();
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  open_.push_back(0);
}

void Writer::endObject() {
  const bool hadElements = open_.back() != 0;
  open_.pop_back();
  if (hadElements && pretty_) newline();
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  open_.push_back(0);
}

void Writer::endArray() {
  const bool hadElements = open_.back() != 0;
  open_.pop_back();
  if (hadElements && pretty_) newline();
  out_ += ']';
}

void Writer::quoted(std::string_view s, std::string_view after) {
  const std::size_t plain = plainEnd<Html::kEscape>(s, 0);
  if (plain == s.size()) {
    out_.quoted(s, after);
  } else {
    appendString(out_, s, plain);
    out_ += after;
  }
}

void Writer::key(std::string_view k) {
  beforeValue();
  quoted(k, pretty_ ? ": "sv : ":"sv);
  afterKey_ = true;
}

void Writer::null() {
  beforeValue();
  out_ += "null"sv;
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true"sv : "false"sv;
}

void Writer::integer(std::int64_t i) {
  beforeValue();
  appendInteger(out_, i);
}

void Writer::unsignedInteger(std::uint64_t u) {
  beforeValue();
  appendInteger(out_, u);
}

void Writer::number(double d) {
  checkFinite(d);  // before any output, so a failed encode leaves no half element
  beforeValue();
  std::string text;
  appendFloat(text, d);
  out_ += std::string_view(text);
}

void Writer::string(std::string_view s) {
  beforeValue();
  quoted(s, {});
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      null();
      break;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      integer(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      unsignedInteger(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      number(v.get<double>());
      break;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      beginArray();
      for (const auto& e : v) value(e);
      endArray();
      break;
    case Value::value_t::object:
      beginObject();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        key(k);
        value(e);
      }
      endObject();
      break;
    case Value::value_t::binary:
    case Value::value_t::discarded:
      throw Error("json: unsupported value");
  }
}

Value* Builder::put(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value& top = *open_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return &top.back();
  }
  Value& slot = top[key_];
  slot = std::move(v);
  return &slot;
}

void Builder::beginObject() { open_.push_back(put(Value::object())); }
void Builder::endObject() { open_.pop_back(); }
void Builder::beginArray() { open_.push_back(put(Value::array())); }
void Builder::endArray() { open_.pop_back(); }
void Builder::key(std::string_view k) { key_ = k; }

void Builder::number(double d) {
  checkFinite(d);
  put(Value(d));
}

namespace {

// "value", or "field a.b" naming the record keys that lead to it.
std::string fieldText(const DecodeContext& ctx) {
  if (ctx.path.empty()) return "value";
  std::string where = "field ";
  for (std::size_t i = 0; i < ctx.path.size(); ++i) {
    if (i) where += '.';
    where += ctx.path[i];
  }
  return where;
}

}  // namespace

[[noreturn]] void throwTypeError(const Value& v, const std::string& type, const DecodeContext& ctx,
                                 bool numberText) {
  std::string what;
  switch (v.type()) {
    case Value::value_t::string:
      what = "string";
      break;
    case Value::value_t::boolean:
      what = "bool";
      break;
    case Value::value_t::array:
      what = "array";
      break;
    case Value::value_t::object:
      what = "object";
      break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      what = numberText ? "number " + encodeValue(v) : "number";
      break;
    default:
      what = "value";
      break;
  }
  throw Error("json: cannot unmarshal " + what + " into " + fieldText(ctx) + " of type " + type);
}

[[noreturn]] void throwTimeError(const DecodeContext& ctx) {
  throw Error("json: " + fieldText(ctx) + " is not an RFC 3339 time");
}

[[noreturn]] void throwUnknownField(std::string_view key) {
  std::string quoted;
  appendString<Html::kKeep>(quoted, key);
  throw Error("json: unknown field " + quoted);
}

Value parseDocument(std::string_view text, bool refuseRepeats) {
  std::string_view rest;
  Value v = parseFirstValue(text, &rest, refuseRepeats);
  for (char c : rest) {
    if (!isSpace(c)) throw Error("json: trailing data");
  }
  return v;
}

}  // namespace detail
}  // namespace common::json
