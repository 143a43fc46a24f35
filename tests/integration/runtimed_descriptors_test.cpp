// The daemon under a descriptor limit of 1,024 and 2,000 connections to its
// socket: it raises the limit it may, refuses what is past its cap with a
// reply, and its reconcile pass and deny-all guard keep working. After a
// burst its handler threads go back to the pool's base.
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/strings.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::waitUntil;

namespace {

// Runs the daemon under `prlimit` and speaks raw HTTP to its Unix socket, so that the test itself
// decides which descriptors stay open. The fixture raises this process's own limit, starts a
// daemon for each parameter and waits until it accepts connections; the cases read the daemon's
// cap from its log. Passes are asked for with SIGHUP through reload(), which learns the outcome
// from the log, while a KeepAlive thread goes on using the sockets held in `open`. A flag file
// shared with an `ip` wrapper makes a pass fail on demand.
constexpr int kConnections = 2000;
constexpr const char* kFailFlag = "/run/zund-test-fail-ip";
// A 404 is the sign of being served: the request got past the cap, and HTTP/1.1 without a
// Connection header leaves the connection open for the next one.
constexpr const char* kKeepRequest = "GET /keep HTTP/1.1\r\nHost: runtime\r\n\r\n";

// The caller owns the returned descriptor; on failure the result is -1 and nothing stays open.
int connectDaemon() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, testsupport::kDaemonSocket, sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One response framed by its Content-Length; what came before the end of
// the connection otherwise (empty when closed without a reply).
std::string exchange(int fd, std::string_view request) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
  // whole test program.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  std::string out;
  char buf[4096];
  while (true) {
    const auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = out.find("Content-Length: ");
      // The header counts only when it stands before the blank line, so the same words in a body
      // are ignored; 16 is the length of "Content-Length: ". Without the header the reply ends at
      // the blank line.
      const size_t length = cl != std::string::npos && cl < end ? std::stoul(out.substr(cl + 16)) : 0;
      // With the blank line at offset 100 and a length of 40, the reply is complete at 144 bytes.
      // Waiting for the close instead would hang on a connection that is kept open.
      if (out.size() >= end + 4 + length) return out;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Counts the entries of the process's task directory, one for each thread. Errors end the loop
// through `ec`, so a process that has gone gives a low count and no exception.
size_t threadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Keeps the served connections busy enough that the daemon's idle limit
// never closes them while the test works.
class KeepAlive {
 public:
  // The thread works on its own copy of the list. Until stop() returns, nobody else may read from
  // or close these descriptors: a second reader would take replies meant for this one.
  explicit KeepAlive(const std::vector<int>& fds)
      : thread_([this, fds] {
          while (!stop_) {
            for (int fd : fds) {
              if (stop_) break;
              // Counts failed exchanges, so a dead connection adds one in each round; zero is the
              // value to test for.
              if (exchange(fd, kKeepRequest).find(" 404 ") == std::string::npos) ++lost_;
            }
          }
        }) {}
  ~KeepAlive() { stop(); }
  // The number of connections that stopped answering.
  int stop() {
    stop_ = true;
    // The join waits for the exchange in progress. The destructor calls stop() again, which
    // joinable() makes harmless, and a failed ASSERT in the test still ends the thread properly.
    if (thread_.joinable()) thread_.join();
    return lost_;
  }

 private:
  // Declared before thread_ so that both atomics are initialised when the thread starts to use
  // them.
  std::atomic<bool> stop_{false};
  std::atomic<int> lost_{0};
  std::thread thread_;
};

struct Limits {
  const char* name;
  bool hardAtSoft;  // hard limit 1,024 too, else this process's hard limit
};

void PrintTo(const Limits& limits, std::ostream* os) { *os << limits.name; }

class DaemonDescriptors : public ::testing::TestWithParam<Limits> {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // This process holds its end of up to 2,000 connections, with 256 descriptors spare for
    // everything else, so a hard limit under 2,256 cannot carry the test.
    if (own.rlim_max < kConnections + 256) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max;
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    // With 1,024 as the hard limit too, the daemon has nothing to raise; otherwise it starts at
    // 1,024 and may go up to this process's hard limit.
    hard = GetParam().hardAtSoft ? 1024 : own.rlim_max;
    // `ip` fails while the flag exists, and with it the reconcile pass.
    const std::string real(common::trimSpace(testsupport::mustRun({"sh", "-c", "command -v ip"})));
    // The real program's path was looked up before the wrapper went first on PATH; a bare `ip`
    // here would make the script run itself.
    wrappers.write("ip", "#!/bin/sh\n[ -e " + std::string(kFailFlag) + " ] && exit 1\nexec " + real + " \"$@\"\n",
                   0755);
    daemon = std::make_unique<testsupport::BackgroundProcess>(
        // No loop of its own: every pass here is one the test asks for.
        std::vector<std::string>{"prlimit", "--nofile=1024:" + std::to_string(hard), testsupport::testDaemonPath(),
                                 "-test-without-reconcile-loop"},
        logDir.path() / "daemon.log",
        std::vector<std::string>{"PATH=" + wrappers.path().string() + ":" + std::getenv("PATH")});
    // Both waits also end when the daemon exits, so a failed start is reported with its log at
    // once and not after the full time limit.
    ASSERT_TRUE(waitUntil([&] { return log().find("API connections") != std::string::npos || !daemon->running(); },
                          testsupport::kDaemonStartLimit));
    ASSERT_TRUE(waitUntil([&] { return testsupport::connects(testsupport::kDaemonSocket) || !daemon->running(); },
                          testsupport::kDaemonStartLimit))
        << log();
    ASSERT_TRUE(daemon->running()) << log();
  }

  void TearDown() override {
    // A case that closes these itself must also clear the list, or this would close numbers since
    // given to other files.
    for (int fd : open) ::close(fd);
  }

  std::string log() const { return daemon->output(); }

  // The cap the daemon logged.
  size_t cap() const {
    const std::string text = log();
    const auto at = text.find("serving at most ");
    // Yields 0 when the line is absent, which the callers rule out before they use the cap; 16 is
    // the length of "serving at most ".
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
  }

  // SIGHUP, then the outcome the reload loop logged.
  bool reload() {
    // The counts are taken before the signal, so outcomes of earlier reloads are not mistaken for
    // this one: with one completed reload in the log, only a second makes the result true.
    const std::string before = log();
    const size_t done = count(before, "ZUND runtime reload completed");
    const size_t failed = count(before, "ZUND runtime reload failed");
    EXPECT_EQ(::kill(daemon->pid(), SIGHUP), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
          const std::string now = log();
          return count(now, "ZUND runtime reload completed") > done || count(now, "ZUND runtime reload failed") > failed;
        },
        60'000ms))
        << log();
    return count(log(), "ZUND runtime reload completed") > done;
  }

  rlim_t hard = 0;
  testsupport::TempDir logDir, wrappers;
  std::unique_ptr<testsupport::BackgroundProcess> daemon;
  std::vector<int> open;
};

INSTANTIATE_TEST_SUITE_P(Limits, DaemonDescriptors,
                         ::testing::Values(Limits{"HardLimitHigher", false}, Limits{"HardLimitToo", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DaemonDescriptors, TwoThousandConnectionsLeaveTheLoopAndTheGuardWorking) {
  const std::string started = log();
  EXPECT_THAT(started, HasSubstr("descriptor limit " + std::to_string(hard)));
  if (!GetParam().hardAtSoft) {
    EXPECT_THAT(started, HasSubstr("(raised from 1024)"));
  }
  const size_t limit = cap();
  ASSERT_GT(limit, 0u) << started;
  // Under a hard limit of 1,024 the cap may be 512 at most, which leaves the other half for the
  // daemon's own work.
  EXPECT_LE(limit, hard / 2) << "well below the limit";

  const int probe = connectDaemon();
  ASSERT_THAT(exchange(probe, kKeepRequest), HasSubstr(" 404 "));
  ::close(probe);
  // Taken after a first request, so the worker that served it is already part of the base.
  const size_t base = threadsOf(daemon->pid());

  // One after another: each refused connection is answered and closed.
  size_t served = 0, refused = 0;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connectDaemon();
    // Connecting works past the cap too; a refusal shows only in the reply.
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    const std::string reply = exchange(fd, kKeepRequest);
    if (reply.find(" 404 ") != std::string::npos) {
      ++served;
      // Staying open is what uses up a place; closing the served ones would never bring the daemon
      // to its cap.
      open.push_back(fd);
      continue;
    }
    ASSERT_THAT(reply, HasSubstr("HTTP/1.1 503 ")) << "connection " << i;
    ASSERT_THAT(reply, HasSubstr("{\"error\":\"RUNTIME_TOO_MANY_CONNECTIONS\"}\n"));
    ++refused;
    ::close(fd);
  }
  EXPECT_LE(served, limit);
  // A cap of 500 passes with 498 to 500 served. As at most 2,000 can be served, this also asks for
  // a cap of no more than 2,002.
  EXPECT_GE(served + 2, limit) << "the earlier probes may still hold a place";
  EXPECT_EQ(served + refused, size_t(kConnections));
  EXPECT_THAT(log(), HasSubstr("connections open, the limit: refusing new ones"));

  {
    KeepAlive keep(open);
    EXPECT_TRUE(reload()) << log();

    // A failing pass leaves the table to the guard, which must get it in.
    testsupport::mustRun({"nft", "delete", "table", "inet", "brenix_corporate"});
    // The table is gone before the flag appears, and both come before the signal, so the failing
    // pass is the one that meets the missing table.
    testsupport::writeFile(kFailFlag, "", 0600);
    EXPECT_FALSE(reload()) << log();
    // The checks above are EXPECTs, so a failed one still gets here; a flag left behind would make
    // later passes fail as well.
    fs::remove(kFailFlag);
    EXPECT_TRUE(testsupport::run({"nft", "list", "table", "inet", "brenix_corporate"}).ok()) << log();
    EXPECT_TRUE(reload()) << log();
    // Joins the thread before the descriptors it uses are closed below.
    EXPECT_EQ(keep.stop(), 0) << "every served connection stayed open throughout";
  }
  EXPECT_THAT(log(), Not(HasSubstr("corporate safety guard failed")));
  EXPECT_THAT(log(), Not(HasSubstr("Too many open files")));

  for (int fd : open) ::close(fd);
  open.clear();
  std::vector<std::future<int>> burst;
  for (int i = 0; i < 50; ++i) {
    // std::launch::async gives each request a thread of its own, so that they overlap and the
    // daemon needs more handlers than its base.
    burst.push_back(std::async(std::launch::async, [] {
      return testsupport::adminOperation({{"action", "status"}}).first;
    }));
  }
  // get() waits for each reply, so the burst is over before the threads are counted.
  for (auto& r : burst) EXPECT_EQ(r.get(), 200);
  // Four workers stay; the one of the first request was among them.
  EXPECT_TRUE(waitUntil([&] { return threadsOf(daemon->pid()) <= base + 3; }, 60'000ms))
      << threadsOf(daemon->pid()) << " threads, " << base << " before";
}

// The web account's connections, each served once and then kept busy, in
// a child process running as that account: as many as the daemon serves it.
class WebAccountConnections {
 public:
  // The child reports through the pipe only after all its attempts, so once the constructor
  // returns with a count, the places are taken.
  WebAccountConnections() {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    const passwd* web = ::getpwnam("zund-vpn");
    if (!web) throw std::runtime_error("no web account");
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      // The group goes first, because after setuid the process may no longer change it. _exit
      // keeps the child from running the parent's test cleanup.
      if (::setgid(web->pw_gid) != 0 || ::setuid(web->pw_uid) != 0) ::_exit(1);
      std::vector<int> served;
      for (int i = 0; i < kConnections; ++i) {
        const int fd = connectDaemon();
        if (fd >= 0 && exchange(fd, kKeepRequest).find(" 404 ") != std::string::npos) {
          served.push_back(fd);
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
      const std::string count = std::to_string(served.size()) + "\n";
      if (::write(ready[1], count.data(), count.size()) < 0) ::_exit(1);
      // Constant use keeps the connections from going idle; only the destructor's SIGKILL ends
      // this loop.
      for (;;)
        for (int fd : served) exchange(fd, kKeepRequest);
    }
    ::close(ready[1]);
    char buf[32] = {};
    const ssize_t n = ::read(ready[0], buf, sizeof buf - 1);
    ::close(ready[0]);
    // A child that died early closes the pipe unwritten, read() gives 0 and so does served().
    served_ = n > 0 ? std::stoul(buf) : 0;
  }
  ~WebAccountConnections() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  size_t served() const { return served_; }

 private:
  pid_t child_ = -1;
  size_t served_ = 0;
};

TEST_P(DaemonDescriptors, RootIsServedWhileTheWebAccountHoldsEveryOtherPlace) {
  const size_t limit = cap();
  // Also keeps the unsigned `limit - 16` below from wrapping. With a cap of 500 the web account
  // gets 484 places.
  ASSERT_GT(limit, 16u) << log();
  WebAccountConnections web;
  EXPECT_EQ(web.served(), limit - 16) << "the last 16 places are root's";
  for (int i = 0; i < 3; ++i) {
    const auto [status, reply] = testsupport::adminOperation({{"action", "status"}});
    EXPECT_EQ(status, 200) << i << " " << reply.dump();
  }
}

TEST_P(DaemonDescriptors, RequestsRefusedBeforeTheHandlerAreAnsweredInTheApisForm) {
  struct Case {
    std::string name, request;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"bad framing", "POST /operation HTTP/1.1\r\nHost: runtime\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
           {"no host", "GET /health HTTP/1.1\r\n\r\n", 400},
           {"oversize headers",
            "GET /health HTTP/1.1\r\nHost: runtime\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
       }) {
    const int fd = connectDaemon();
    ASSERT_GE(fd, 0);
    // The leading :: is needed: with a std::string argument, argument-dependent lookup would also
    // find std::exchange.
    const std::string reply = ::exchange(fd, c.request);
    ::close(fd);
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name;
    EXPECT_THAT(reply, HasSubstr("Content-Type: application/json")) << c.name;
    EXPECT_THAT(reply, HasSubstr("Cache-Control: no-store")) << c.name;
    EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n{\"error\":\"INVALID_REQUEST\"}\n")) << c.name;
  }
}

}  // namespace
