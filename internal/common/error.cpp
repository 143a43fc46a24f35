/*
 * Builds errors and searches the trees they form. The wrapping and joining factories store their
 * causes as shared const copies, first passed through from() when they may be foreign exceptions,
 * so an errno found there survives the wrapping. codeIs and errnoIn then walk an error and its
 * causes depth first and stop at the first match.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace common {

// Members are initialised in the order they are declared, code_ before text_, so the copy is made
// before `code` is moved from.
Error::Error(std::string code) : code_(code), text_(std::move(code)) {}

Error Error::wrap(std::string code, const std::exception& cause) {
  Error e;
  auto inner = std::make_shared<const Error>(from(cause));
  e.text_ = code + ": " + inner->text();
  e.code_ = std::move(code);
  e.causes_.push_back(std::move(inner));
  return e;
}

Error Error::prefixed(std::string_view prefix, const std::exception& cause) {
  Error e;
  auto inner = std::make_shared<const Error>(from(cause));
  e.text_ = std::string(prefix) + inner->text();
  // The whole text is the code here; the cause's own code is still found through causes_.
  e.code_ = e.text_;
  e.causes_.push_back(std::move(inner));
  return e;
}

Error Error::system(std::string_view op, std::string_view path, int errnum) {
  Error e;
  e.text_ = std::string(op);
  if (!path.empty()) {
    e.text_ += " ";
    e.text_ += path;
  }
  e.text_ += ": ";
  e.text_ += std::strerror(errnum);
  e.code_ = e.text_;
  e.errno_ = errnum;
  return e;
}

Error Error::join(const std::vector<Error>& errors) {
  // A single error keeps its own code and errno at the top. An empty list gives an error with
  // empty text and code.
  if (errors.size() == 1) return errors.front();
  Error e;
  for (const auto& err : errors) {
    if (!e.text_.empty()) e.text_ += "\n";
    e.text_ += err.text();
    e.causes_.push_back(std::make_shared<const Error>(err));
  }
  e.code_ = e.text_;
  return e;
}

Error Error::from(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  Error out(e.what());
  // std::filesystem and std::thread report errno values this way; keep them
  // so isNotExist() and errnoIs() see through.
  if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    const auto& cat = sys->code().category();
    // Other categories number their values their own way, and one of those could pass for ENOENT
    // by chance.
    if (cat == std::generic_category() || cat == std::system_category()) {
      out.errno_ = sys->code().value();
    }
  }
  return out;
}

Error Error::from(std::exception_ptr e) {
  // Rethrowing a null exception_ptr is undefined, so it is answered first.
  if (!e) return Error("unknown error");
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return from(ex);
  } catch (...) {
    return Error("unknown error");
  }
}

bool codeIs(const Error& e, std::string_view code) {
  if (e.code() == code) return true;
  for (const auto& cause : e.causes()) {
    if (codeIs(*cause, code)) return true;
  }
  return false;
}

bool codeIs(const std::exception& e, std::string_view code) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return codeIs(*err, code);
  return std::string_view(e.what()) == code;
}

static bool errnoIn(const Error& e, int errnum) {
  if (e.sysErrno() == errnum) return true;
  for (const auto& cause : e.causes()) {
    if (errnoIn(*cause, errnum)) return true;
  }
  return false;
}

bool errnoIs(const std::exception& e, int errnum) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return errnoIn(*err, errnum);
  return errnoIn(Error::from(e), errnum);
}

bool isNotExist(const std::exception& e) { return errnoIs(e, ENOENT); }

// errno is read as an argument, before system() builds strings that might change it.
void throwSystem(std::string_view op, std::string_view path) { throw Error::system(op, path, errno); }

}  // namespace common
