// Single-dash command-line flags in the Go style: -name value, -name=value,
// --name, boolean -name and -name=false, -h/-help for usage, "--" ends flags.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace common {

class FlagSet {
 public:
  explicit FlagSet(std::string program);
  void stringFlag(const std::string& name, std::string* target, std::string defaultValue,
                  std::string usage);
  void boolFlag(const std::string& name, bool* target, bool defaultValue, std::string usage);
  void intFlag(const std::string& name, long* target, long defaultValue, std::string usage);
  // Parses argv after the program name. On a bad command line (or -h) it writes
  // the error and the usage to standard error and returns false; the caller exits
  // with status 2 (0 for -h, see helpRequested()).
  bool parse(const std::vector<std::string>& args);
  bool helpRequested() const { return help_; }
  const std::vector<std::string>& positional() const { return positional_; }
  std::string usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string defaultText;
    bool isBool = false;
    std::function<bool(const std::string&)> set;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

}  // namespace common
