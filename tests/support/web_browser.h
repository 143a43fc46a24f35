// A browser's side of the web server under test: curl over TLS with the
// server's own certificate pinned, its session cookie and Origin.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/tempdir.h"
#include "support/web_server.h"

namespace testsupport {

// The password signIn gives the administrator.
inline constexpr const char* kNewPassword = "Correct-Horse-9";

struct Reply {
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? "" : it->second.front();
  }
  common::json::Value json() const { return common::json::parseOne(body); }
  std::string error() const { return json().value("error", ""); }
};

// curl against the server, verifying its own certificate.
class Browser {
 public:
  explicit Browser(const WebServer& server) : origin_(server.origin()) {}

  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::string> extra = {}, bool withOrigin = true);
  Reply get(const std::string& path) { return request("GET", path); }
  Reply post(const std::string& path, const std::string& body) { return request("POST", path, body); }

  Reply login(const std::string& user, const std::string& password);
  // Signs in with the initial password, changes it and signs in again.
  void signIn(const WebServer& server);
  std::string& cookie() { return cookie_; }

 private:
  std::string origin_;
  std::string cookie_;
  TempDir dir_;
};

}  // namespace testsupport
