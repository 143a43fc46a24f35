// The JSON side of both HTTP servers (the daemon's socket API and the web
// server's HTTPS API): the error reply, the "ok" reply, writing a value and
// reading a strict body.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "common/http.h"
#include "common/json.h"
#include "runtimeapi/codes.h"

namespace runtimeapi {

// The body of every error reply: the code alone.
struct ErrorReply {
  std::string error;

  template <class V> void visit(V& v) { v("error", error); }
};

// {"ok": true}
common::json::Value okReply();

// Sets Content-Type to application/json, the status and the encoded value
// followed by a newline.
template <class T> void reply(common::HttpResponse& w, int status, const T& value) {
  w.headers.set("Content-Type", "application/json");
  w.status = status;
  try {
    w.body = common::json::encode(value) + "\n";
  } catch (const std::exception&) {
    w.body.clear();  // as a failed write of the body: the status stands
  }
}

// Reads a body of strict JSON into `target`: a Content-Type beginning
// "application/json" (415 JSON_REQUIRED), at most `limit` bytes, exactly one
// value, no key the record does not declare at any depth (400
// INVALID_REQUEST). Returns false once it has replied.
template <class T>
bool readJSONLimit(common::HttpResponse& w, common::HttpRequest& r, T& target, int64_t limit) {
  const auto type = r.headers.get("Content-Type");
  if (!type || !type->starts_with("application/json")) {
    reply(w, 415, ErrorReply{kJsonRequired});
    return false;
  }
  try {
    const std::string body = r.readAll(static_cast<size_t>(limit < 0 ? 0 : limit));
    common::json::decodeStrict(body, target);
  } catch (const std::exception&) {
    reply(w, 400, ErrorReply{kInvalidRequest});
    return false;
  }
  return true;
}

}  // namespace runtimeapi
