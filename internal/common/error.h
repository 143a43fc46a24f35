// The one error type of the system. Its text is a stable code ("VPN_SERVER_EXISTS"),
// optionally followed by a wrapped cause ("SYSTEM_ROUTE_APPLY_FAILED: <cause>"),
// or several errors joined one per line.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class Error : public std::exception {
 public:
  // A plain error whose whole text is the code.
  explicit Error(std::string code);

  // "code: cause" with the cause kept for codeIs().
  static Error wrap(std::string code, const std::exception& cause);
  // "prefix" directly followed by the cause's text ("global:ACL_CIDR_LINE:3"),
  // the cause kept for codeIs().
  static Error prefixed(std::string_view prefix, const std::exception& cause);
  // A system call's failure: "op path: strerror(errnum)", errnum kept.
  static Error system(std::string_view op, std::string_view path, int errnum);
  // Several errors, one per line; codeIs() looks at each of them.
  static Error join(const std::vector<Error>& errors);
  // Any exception as an Error (an Error stays what it is; a std::system_error
  // of errno values keeps its errno for errnoIs()).
  static Error from(const std::exception& e);
  static Error from(std::exception_ptr e);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  // The code of this error itself, without its cause.
  const std::string& code() const { return code_; }
  // errno of a system error, 0 otherwise.
  int sysErrno() const { return errno_; }
  const std::vector<std::shared_ptr<const Error>>& causes() const { return causes_; }

 private:
  Error() = default;
  std::string code_;
  std::string text_;
  int errno_ = 0;
  std::vector<std::shared_ptr<const Error>> causes_;
};

// True when the error or any error it wraps or joins has this code.
bool codeIs(const Error& e, std::string_view code);
bool codeIs(const std::exception& e, std::string_view code);
// True when the error or any cause is a system error with this errno.
bool errnoIs(const std::exception& e, int errnum);
// A missing file (ENOENT) anywhere in the chain.
bool isNotExist(const std::exception& e);

// Throws the system error of the last failed call (errno).
[[noreturn]] void throwSystem(std::string_view op, std::string_view path);

}  // namespace common
