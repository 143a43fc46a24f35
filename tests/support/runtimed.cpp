#include "support/runtimed.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "common/http.h"
#include "support/ns.h"

namespace testsupport {

std::string daemonPath() { return binaryDir() + "/cmd/zund-vpn-runtimed/zund-vpn-runtimed"; }

bool connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::pair<int, common::json::Value> adminOperation(common::json::Value mutation,
                                                   std::chrono::milliseconds timeout) {
  common::json::Value envelope = {{"actor", "admin"},
                                  {"access", {{"capabilities", {"admin.full"}}, {"scope", {{"mode", "all"}}}}},
                                  {"mutation", std::move(mutation)}};
  common::HttpClientOptions options;
  options.unixSocket = kDaemonSocket;
  common::HttpRequest r;
  r.method = "POST";
  r.target = "/operation";
  r.headers.set("Content-Type", "application/json");
  r.body = common::json::encodeValue(envelope);
  auto reply = common::httpRequest(common::Context::background().withTimeout(timeout), options, r);
  return {reply.status, common::json::parseFirst(reply.body)};
}

}  // namespace testsupport
