/*
 * Starts the server through a script, waits until its port takes a TCP connection, then reads the
 * initial password from the file whose path the script was given. The constructor requires the
 * test namespaces first, and throws if the process ends or the wait runs out.
 */
#include "support/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/netaddr.h"
#include "support/ns.h"

namespace testsupport {

namespace {

// Connects once and closes without a TLS handshake, so true means that the port is listening, not
// that TLS works.
bool tcpAccepts(const std::string& listen) {
  std::string host, port;
  if (!common::splitHostPort(listen, host, port)) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string webServerPath() { return binaryDir() + "/cmd/zund-vpn-server/zund-vpn-server"; }

std::string WebServer::certificate() { return "/var/lib/zund-vpn-server/state/server.crt"; }

WebServer::WebServer(std::vector<std::string> flags, std::string listen) : listen_(std::move(listen)) {
  requireTestNamespaces();
  const auto passwordFile = dir_.path() / "password";
  std::vector<std::string> argv = {sourceDir() + "/tests/support/start-web-server", webServerPath(),
                                   passwordFile.string(), "-listen", listen_};
  argv.insert(argv.end(), flags.begin(), flags.end());
  process_ = std::make_unique<BackgroundProcess>(argv, dir_.path() / "server.log");
  // The wait also ends when the process dies, so a failed start shows early; the second check then
  // tells that case from an open port.
  if (!waitUntil([&] { return tcpAccepts(listen_) || !process_->running(); }, Duration(30'000)) ||
      !process_->running())
    throw std::runtime_error("zund-vpn-server did not start: " + process_->output());
  password_ = firstLine(passwordFile);
}

int WebServer::stop() { return process_->stop(); }

}  // namespace testsupport
