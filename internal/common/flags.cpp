/*
 * Keeps a map from flag name to a setter that converts the text and stores it straight into the
 * caller's variable, then walks an argument list against that map. Flags have to be defined before
 * parse() runs, and their target variables must outlive the last parse, since the setters hold
 * plain pointers. Arguments take effect one by one from left to right, so a repeated flag keeps
 * its last value and a failure leaves the earlier ones applied. Errors go through fail(), which
 * adds the usage listing and yields the false that parse() returns.
 */
#include "common/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "common/error.h"
#include "common/file_access.h"

namespace common {

namespace {

const std::string kParseError = "parse error";
const std::string kRangeError = "value out of range";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text in double quotes, with \" \\ and the C escapes (\n, \t, ...), other
// control bytes as \xNN: how a value is shown in an error line.
std::string quote(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, bytes from 0x80 up pass through unchanged; as a negative char they would
  // count as control bytes below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Only these spellings count: "yes", "tRUE" and the empty string give nullopt, which the flag's
// setter turns into the parse error.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// "_" only between digits, or between a base prefix and a digit.
bool underscoresPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The class of the last character seen: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. An underscore is accepted only straight after '0',
  // and only a digit may follow it.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_ff" passes while "_1" does not.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// A 64-bit integer with an optional sign, its base from the prefix (0x, 0o, 0b,
// a leading 0 for octal, else decimal) and "_" between digits; the error text
// on failure.
std::optional<std::string> parseInt(std::string_view s0, long* out) {
  std::string_view s = s0;
  if (s.empty()) return kParseError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return kParseError;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls to the octal branch, where
    // 'x' is no valid digit, and so ends as a parse error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // For a plain "0" nothing is left after this, the loop does not run and the result is 0.
      // "010" gives 8, and "09" fails on the digit 9.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  // The smallest n whose product with base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, as ten times that is 18446744073709551620, just above the maximum of
  // 18446744073709551615.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    char l = lower(c);
    unsigned d;
    if (l >= '0' && l <= '9') {
      d = static_cast<unsigned>(l - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= base;
    uint64_t n1 = n + d;
    // The product can fit and the sum still wrap: 18446744073709551610 + 9 comes out as 3, less
    // than n.
    if (n1 < n) return kRangeError;
    n = n1;
  }
  // The check needs the original text, because the prefix decides where an underscore may stand.
  // It also catches "0x_", which went through the loop without a single digit.
  if (underscores && !underscoresPlaced(s0)) return kParseError;
  // The negative side reaches one further than the positive: 2^63 itself is valid only with a
  // minus sign. Negating while still unsigned lets that value become the smallest long without
  // signed overflow.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if ((!negative && n >= kLimit) || (negative && n > kLimit)) return kRangeError;
  *out = negative ? static_cast<long>(0 - n) : static_cast<long>(n);
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::define(const std::string& name, Flag flag) {
  // emplace leaves an existing entry alone, so the first definition stays in force when this
  // throws.
  if (!flags_.emplace(name, std::move(flag)).second) throw Error("flag redefined: " + name);
}

void FlagSet::stringFlag(const std::string& name, std::string* target, std::string defaultValue,
                         std::string usage) {
  *target = defaultValue;
  // The default is moved away here, so it must already have been copied to the target. The setter
  // accepts any text, the empty string included.
  define(name, {Kind::kString, std::move(usage), std::move(defaultValue),
                [target](const std::string& v) -> std::optional<std::string> {
                  *target = v;
                  return std::nullopt;
                }});
}

void FlagSet::boolFlag(const std::string& name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  // usage() compares this text with "false" to decide whether to show a default.
  define(name, {Kind::kBool, std::move(usage), defaultValue ? "true" : "false",
                [target](const std::string& v) -> std::optional<std::string> {
                  auto b = parseBool(v);
                  if (!b) return kParseError;
                  *target = *b;
                  return std::nullopt;
                }});
}

void FlagSet::intFlag(const std::string& name, long* target, long defaultValue, std::string usage) {
  *target = defaultValue;
  define(name, {Kind::kInt, std::move(usage), std::to_string(defaultValue),
                [target](const std::string& v) -> std::optional<std::string> {
                  // Parsing into a local keeps the target at its former value when the text is
                  // bad.
                  long n = 0;
                  if (auto err = parseInt(v, &n)) return err;
                  *target = n;
                  return std::nullopt;
                }});
}

void FlagSet::write(const std::string& text) const {
  // The flush gets the text out before the caller exits on the result.
  if (out_) {
    *out_ << text << std::flush;
    return;
  }
  (void)tryWriteAll(2, text);
}

bool FlagSet::fail(const std::string& message) {
  write(message + "\n" + usage());
  return false;
}

bool FlagSet::parse(const std::vector<std::string>& args) {
  // A second parse starts with clean results, but the targets keep what an earlier one stored. The
  // positional list is filled only on success, so it stays empty after an error or a help request.
  help_ = false;
  positional_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // "---x" leaves "-x" here and "-=x" leaves "=x"; neither can be a flag name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // The first "=" splits, so "socket=a=b" gives the value "a=b". An empty value after "=" still
    // counts as given and does not draw in the next argument.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at only after the map, so a program can define its own "h" or "help".
      if (name == "help" || name == "h") {
        help_ = true;
        write(usage());
        return false;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      // A bare boolean is set as "true". The next argument is left for the loop, so "-guard false"
      // sets guard and makes "false" positional.
      if (auto err = flag.set(hasValue ? value : "true")) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": " + *err);
      }
      continue;
    }
    // The next argument is taken as it stands, even if it is "--" or looks like a flag.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto err = flag.set(value)) {
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + *err);
    }
  }
  // i is at the argument that stopped the loop, or one past "--", which is itself dropped.
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

std::string FlagSet::usage() const {
  std::string out = program_.empty() ? "Usage:\n" : "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word of the usage names the value; else the type does.
    std::string usage = flag.usage;
    std::string valueName;
    size_t open = usage.find('`');
    // A lone back quote leaves close at npos, and the text is then shown as written.
    size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      valueName = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
    } else if (flag.kind == Kind::kString) {
      valueName = "string";
    } else if (flag.kind == Kind::kInt) {
      valueName = "int";
    }
    if (!valueName.empty()) line += " " + valueName;
    // Only a one-letter flag with no value name fits in four characters: "  -v" keeps its text on
    // the same line, "  -n tries" moves it to the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A default of empty, false or 0 is left out of the listing. The comparison is on the stored
    // text, so each kind needs its own.
    bool zero = flag.kind == Kind::kString ? flag.defaultText.empty()
                : flag.kind == Kind::kBool ? flag.defaultText == "false"
                                           : flag.defaultText == "0";
    if (!zero) {
      line += " (default " + (flag.kind == Kind::kString ? quote(flag.defaultText) : flag.defaultText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace common
