// The web server program under test: started through
// tests/support/start-web-server as the account zund-vpn over its fixed
// paths (-init on a fresh state, then service mode), inside the test's
// namespaces. Also what a browser test needs to start it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace testsupport {

// The zund-vpn-server binary of this build.
std::string webServerPath();

class WebServer {
 public:
  // Starts it with the flags (e.g. {"-runtime-socket", path}) and waits
  // until its TLS port accepts. listen is "127.0.0.1:PORT".
  explicit WebServer(std::vector<std::string> flags = {}, std::string listen = "127.0.0.1:10000");

  const std::string& initialPassword() const { return password_; }
  // "https://127.0.0.1:PORT"
  std::string origin() const { return "https://" + listen_; }
  const std::string& listen() const { return listen_; }
  // The certificate the clients pin: <state>/server.crt.
  static std::string certificate();
  BackgroundProcess& process() { return *process_; }
  // SIGTERM and the wait status.
  int stop();

 private:
  std::string listen_;
  std::string password_;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace testsupport
