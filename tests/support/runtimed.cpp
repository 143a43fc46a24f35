/*
 * Lets a test prepare the daemon's surroundings and talk to it over its Unix socket. Requests
 * build on each other: adminOperation() parses the reply of adminRequest(), which wraps a mutation
 * and sends it through daemonRequest(). The other helpers put files in place beforehand: the
 * policy catalog under the web account, and a shell wrapper that pauses a chosen command.
 */
#include "support/runtimed.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "common/http.h"
#include "common/strings.h"
#include "support/ns.h"
#include "support/tempdir.h"

namespace testsupport {

std::string daemonPath() { return binaryDir() + "/cmd/zund-vpn-runtimed/zund-vpn-runtimed"; }
std::string testDaemonPath() { return binaryDir() + "/cmd/zund-vpn-runtimed/zund-vpn-runtimed-test"; }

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

common::HttpResponse daemonRequest(const std::string& method, const std::string& target,
                                   const std::string& body, const std::string& type,
                                   std::chrono::milliseconds timeout) {
  common::HttpClientOptions options;
  options.unixSocket = kDaemonSocket;
  options.requestTimeout = timeout;
  common::HttpRequest r;
  r.method = method;
  r.target = target;
  if (!type.empty()) r.headers.set("Content-Type", type);
  r.body = body;
  // The same limit bounds the request options and the context.
  return common::httpRequest(common::Context::background().withTimeout(timeout), options, r);
}

void writeWebPolicy(const std::string& catalog) {
  static constexpr const char* kWebState = "/var/lib/zund-vpn-server/state";
  const passwd* web = ::getpwnam("zund-vpn");
  if (web == nullptr) throw std::runtime_error("no account zund-vpn");
  std::filesystem::create_directories(kWebState);
  const std::string file = std::string(kWebState) + "/policy.json";
  // The rename inside writeFile puts a new file in place, owned by the calling process, so
  // ownership has to be handed over after every write.
  writeFile(file, catalog, 0600);
  if (::chown(kWebState, web->pw_uid, web->pw_gid) != 0 || ::chmod(kWebState, 0700) != 0 ||
      ::chown(file.c_str(), web->pw_uid, web->pw_gid) != 0) {
    throw std::runtime_error("cannot hand " + file + " to zund-vpn");
  }
}

// The test creates `hold`, waits for `held` to appear, makes its checks while the command's caller
// is blocked, then removes `hold` to let it go on. The caller still gets the real program's exit
// status.
void writeHoldWrapper(const std::string& dir, const std::string& program, const std::string& when,
                      const std::string& hold, const std::string& held) {
  // Resolved now and written as found, so that the wrapper does not call itself once `dir` comes
  // first on PATH.
  const std::string real(common::trimSpace(mustRun({"sh", "-c", "command -v " + program})));
  // The status is saved right after the real program because the tests that follow overwrite $?.
  // `when` is pasted in as shell code and can look at the wrapper's own $1, $2 and so on.
  writeFile(std::filesystem::path(dir) / program,
            "#!/bin/sh\n\"" + real + "\" \"$@\"\nstatus=$?\n"
            "if [ -e " + hold + " ] && " + when + "; then\n"
            "  touch " + held + "\n"
            "  while [ -e " + hold + " ]; do sleep 0.05; done\n"
            "fi\nexit $status\n",
            0755);
}

common::json::Value officeServer(bool autostart) {
  return {{"input",
           {{"name", "wg0"},
            {"transport", "wireguard"},
            {"listen_port", 51820},
            {"server_address", "10.8.0.1/24"},
            {"client_network", "10.8.0.0/24"},
            {"published_endpoint", "198.51.100.1:51820"}}},
          {"defaults", {{"group_ids", {"office"}}}},
          {"autostart", autostart}};
}

// Takes the mutation by value and moves it into the envelope, beside the actor and an access scope
// of "all".
common::HttpResponse adminRequest(common::json::Value mutation, std::chrono::milliseconds timeout) {
  common::json::Value envelope = {{"actor", "admin"},
                                  {"access", {{"capabilities", {"admin.full"}}, {"scope", {{"mode", "all"}}}}},
                                  {"mutation", std::move(mutation)}};
  return daemonRequest("POST", "/operation", common::json::encodeValue(envelope), "application/json",
                       timeout);
}

// The body is parsed whatever the status is; a test that expects a reply without JSON can use
// adminRequest().
std::pair<int, common::json::Value> adminOperation(common::json::Value mutation,
                                                   std::chrono::milliseconds timeout) {
  auto reply = adminRequest(std::move(mutation), timeout);
  return {reply.status, common::json::parseFirst(reply.body)};
}

}  // namespace testsupport
