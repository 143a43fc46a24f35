// Single-dash command-line flags:
// -name value, -name=value, --name, boolean -name and -name=false (a boolean
// never takes the next argument), -h/-help/--help for usage; parsing stops at
// the first argument that is not a flag ("-" counts as one) or after "--".
// Error texts ("flag provided but not defined: -x", "flag needs an argument:
// -x", ...) and the usage listing are fixed: scripts and tests compare them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace common {

class FlagSet {
 public:
  explicit FlagSet(std::string program);
  // Each sets *target to the default at once. A name defined twice throws
  // Error("flag redefined: NAME"). A usage text may name the value in back
  // quotes ("path of the `file`"), which the listing then shows.
  void stringFlag(const std::string& name, std::string* target, std::string defaultValue, std::string usage);
  // Values: 1 t T TRUE true True, 0 f F FALSE false False.
  void boolFlag(const std::string& name, bool* target, bool defaultValue, std::string usage);
  // Values: 64-bit, an optional sign, 0x/0o/0b prefixes, a
  // leading 0 for octal, "_" between digits.
  void intFlag(const std::string& name, long* target, long defaultValue, std::string usage);
  // Where error and usage texts go; standard error when not set.
  void setOutput(std::ostream* out) { out_ = out; }
  // Parses argv after the program name. On a bad command line it writes the
  // error line and the usage to the output and returns false: the caller
  // exits with status 2. On -h/-help it writes the usage only and returns
  // false with helpRequested(): the caller exits with status 0.
  bool parse(const std::vector<std::string>& args);
  bool helpRequested() const { return help_; }
  // The arguments left after the flags.
  const std::vector<std::string>& positional() const { return positional_; }
  // "Usage of PROGRAM:\n" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defaultText;
    // Sets the target; the error text ("parse error") on a bad value.
    std::function<std::optional<std::string>(const std::string&)> set;
  };
  void define(const std::string& name, Flag flag);
  bool fail(const std::string& message);
  void write(const std::string& text) const;

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> positional_;
  std::ostream* out_ = nullptr;
  bool help_ = false;
};

}  // namespace common
