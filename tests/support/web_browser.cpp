/*
 * Runs one curl process for each request and turns the header and body files it leaves in a
 * temporary directory into a Reply. login and signIn are built on request and share the session
 * cookie, which login stores and later requests send. The two files are reused, so one Browser
 * handles one request at a time.
 */
#include "support/web_browser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "support/ns.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// What curl wrote, or "" when it wrote nothing.
std::string written(const fs::path& p) { return fs::exists(p) ? readFile(p) : ""; }

}  // namespace

Reply Browser::request(const std::string& method, const std::string& path, const std::string& body,
                       std::vector<std::string> extra, bool withOrigin) {
  const fs::path headers = dir_.path() / "headers", out = dir_.path() / "body";
  std::vector<std::string> argv = {"curl", "-sS", "--cacert", WebServer::certificate(),
                                   "-X", method, "-D", headers.string(), "-o", out.string(),
                                   "--max-time", "30"};
  // HEAD goes through -I, because -X HEAD changes only the method word and curl would still wait
  // for the body that Content-Length announces.
  if (method == "HEAD") argv = {"curl", "-sS", "--cacert", WebServer::certificate(), "-I", "-D",
                                headers.string(), "-o", out.string(), "--max-time", "30"};
  if (!cookie_.empty()) argv.insert(argv.end(), {"-H", "Cookie: brenix_vpn_session=" + cookie_});
  if (method == "POST" && withOrigin) argv.insert(argv.end(), {"-H", "Origin: " + origin_});
  if (!body.empty()) {
    const fs::path in = dir_.write("request", body);
    argv.insert(argv.end(), {"--data-binary", "@" + in.string()});
    bool typed = false;
    for (const auto& e : extra) typed = typed || e.starts_with("Content-Type");
    if (!typed) argv.insert(argv.end(), {"-H", "Content-Type: application/json"});
  }
  for (const auto& e : extra) argv.insert(argv.end(), {"-H", e});
  argv.push_back(origin_ + path);
  // The last request's files go first, so a curl that fails before writing gives status 0 and an
  // empty body, not the old reply.
  fs::remove(headers);
  fs::remove(out);
  auto result = run(argv, Duration(40'000));
  Reply r;
  std::istringstream lines(written(headers));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A status line starts a new header block, so after an interim 100 response only the final
    // status and headers remain. "HTTP/1.1 200 OK" gives 200, the three characters after the first
    // space.
    if (line.starts_with("HTTP/")) {
      r.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      r.headers.clear();
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name].push_back(value);
  }
  r.body = written(out);
  if (r.status == 0) ADD_FAILURE() << "curl: " << result.output;
  return r;
}

Reply Browser::login(const std::string& user, const std::string& password) {
  Reply r = post("/api/login", common::json::Value{{"username", user}, {"password", password}}.dump());
  const std::string set = r.header("set-cookie");
  const std::string prefix = "brenix_vpn_session=";
  // Drops the attributes: "brenix_vpn_session=abc; Path=/" stores "abc". Without a semicolon the
  // count is huge and substr stops at the end. A refused login keeps the earlier cookie.
  if (r.status == 200 && set.starts_with(prefix)) cookie_ = set.substr(prefix.size(), set.find(';') - prefix.size());
  return r;
}

void Browser::signIn(const WebServer& server) {
  ASSERT_EQ(login("admin", server.initialPassword()).status, 200);
  ASSERT_EQ(post("/api/password", common::json::Value{{"current", server.initialPassword()},
                                                      {"next", kNewPassword}}.dump())
                .status,
            200);
  ASSERT_EQ(login("admin", kNewPassword).status, 200);
}

}  // namespace testsupport
