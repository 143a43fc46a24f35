// The daemon program in its watchdog mode, as root in the test's namespaces:
// the fake systemctl stands in for systemd, the test serves the daemon's
// socket and the web server's HTTPS port on 127.0.0.1:10000 itself.
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"
#include "support/tls_identity.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::waitUntil;

namespace {

using testsupport::daemonPath;

// A server on a thread of its own that records what it was asked; requests
// to "/health/reconcile" hang until released.
class Recorder {
 public:
  // The handler runs under mu, which guards requests and released. The server member is declared
  // after the members its handler uses, so they are constructed before it and destroyed after it.
  Recorder()
      : server([this](common::HttpRequest& r) {
          std::unique_lock lock(mu);
          requests.push_back(r.method + " " + r.target);
          cv.notify_all();
          // The wait gives up mu while it hangs, so seen() can already list the hanging request.
          // After release() the predicate is true from the start and a later request passes
          // straight through.
          if (r.target == "/health/reconcile") cv.wait(lock, [&] { return released; });
          common::HttpResponse w;
          w.body = "ok";
          return w;
        }) {}
  // The order matters: a handler still hanging is let go first, then the server is closed so that
  // serve() can return, and the thread is joined last. A recorder that was not started has no
  // thread to join.
  ~Recorder() {
    release();
    server.close();
    if (thread.joinable()) thread.join();
  }
  void start() {
    thread = std::thread([this] {
      // An exception that left the thread's function would call std::terminate and end the whole
      // test program.
      try {
        server.serve();
      } catch (const std::exception&) {
      }
    });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can poll it while the server's thread still adds
  // requests.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return requests;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> requests;
  bool released = false;
  common::HttpServer server;
  std::thread thread;
};

TEST(Watchdog, StartsTheStoppedWebServerProbesBothAndEndsCleanlyOnSigtermMidCycle) {
  testsupport::requireTestNamespaces();
  testsupport::FakeSystemd systemd;
  testsupport::TempDir dir;
  const std::string socket = (dir.path() / "api.sock").string();
  const fs::path webState = dir.path() / "web";
  fs::create_directories(webState);
  const testsupport::TlsIdentity id = testsupport::makeSelfSignedIdentity({"localhost"}, {"127.0.0.1"});
  dir.write("web/server.crt", id.certPem);
  dir.write("web/server.key", id.keyPem, 0600);

  Recorder daemon;
  // Listening happens on the test's own thread, before start(): a failure to listen surfaces in
  // the test, where inside the thread it would be swallowed.
  daemon.server.listenUnixPath(socket);
  daemon.start();
  Recorder web;
  web.server.listenTls("127.0.0.1:10000", (webState / "server.crt").string(),
                       (webState / "server.key").string());
  web.start();

  for (const char* unit : {"zund-vpn-runtimed.service", "zund-vpn-server.service"})
    systemd.setEnabled(unit, true);
  // With the daemon's unit active and the web server's inactive, exactly one unit has to be
  // started, which the check on "systemctl start" below counts on.
  systemd.setState("zund-vpn-runtimed.service", "active");
  systemd.setState("zund-vpn-server.service", "inactive");

  testsupport::BackgroundProcess watchdog(
      {daemonPath(), "-health-watch", "-socket", socket, "-web-state", webState.string()},
      dir.path() / "watchdog.log");
  // The first cycle starts the web server's unit, then its daemon probe hangs.
  ASSERT_TRUE(waitUntil([&] { return !daemon.seen().empty() || !watchdog.running(); }, 60'000ms))
      << watchdog.output();
  // The daemon's probe is still hanging here, so the cycle stands still while the calls and states
  // are compared.
  EXPECT_THAT(daemon.seen(), ElementsAre("POST /health/reconcile"));
  EXPECT_EQ(systemd.storedState("zund-vpn-server.service"), "active");
  EXPECT_THAT(systemd.calls("systemctl start"), ElementsAre("systemctl start zund-vpn-server.service"));

  // SIGTERM in the middle of the cycle: the probe ends, nothing is restarted,
  // and the watchdog exits with status 0.
  const int status = watchdog.stop(10'000ms);
  // WEXITSTATUS means something only for a process that exited by itself, so a watchdog killed by
  // the signal has to fail here first.
  ASSERT_TRUE(WIFEXITED(status)) << watchdog.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << watchdog.output();
  EXPECT_THAT(systemd.calls("systemctl restart"), IsEmpty());
  EXPECT_THAT(watchdog.output(), Not(HasSubstr("health service recovery")));
}

TEST(Watchdog, WebProbeOverThePinnedPortAcceptsOnlyTheStoredCertificate) {
  testsupport::requireTestNamespaces();
  testsupport::FakeSystemd systemd;
  testsupport::TempDir dir;
  const fs::path webState = dir.path() / "web";
  fs::create_directories(webState);
  // Both identities come from the same call with its default arguments, so the names in them give
  // the probe nothing to tell them apart by.
  const testsupport::TlsIdentity served = testsupport::makeSelfSignedIdentity();
  dir.write("served.crt", served.certPem);
  dir.write("served.key", served.keyPem, 0600);
  // The state directory holds another certificate than the one served.
  dir.write("web/server.crt", testsupport::makeSelfSignedIdentity().certPem);

  Recorder web;
  web.server.listenTls("127.0.0.1:10000", (dir.path() / "served.crt").string(),
                       (dir.path() / "served.key").string());
  web.start();
  // Nothing listens on missing.sock, so the daemon's probe fails in the same cycle as the web
  // server's.
  testsupport::BackgroundProcess watchdog(
      {daemonPath(), "-health-watch", "-socket", (dir.path() / "missing.sock").string(), "-web-state",
       webState.string()},
      dir.path() / "watchdog.log");
  ASSERT_TRUE(waitUntil(
      [&] {
        return watchdog.output().find("health probe zund-vpn-server.service failed (1)") != std::string::npos;
      },
      60'000ms))
      << watchdog.output();
  EXPECT_THAT(watchdog.output(), HasSubstr("HTTP_CERTIFICATE_MISMATCH"));
  // Read without another wait: this relies on the daemon's failure being logged by the time the
  // web server's is.
  EXPECT_THAT(watchdog.output(), HasSubstr("health probe zund-vpn-runtimed.service failed (1)"));
  // The recorder notes a request once its HTTP head is parsed, so an empty list means the probe
  // gave up between the TLS handshake and its request.
  EXPECT_THAT(web.seen(), IsEmpty()) << "no request goes to a server that failed the pin";
  const int status = watchdog.stop(10'000ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << watchdog.output();
}

}  // namespace
