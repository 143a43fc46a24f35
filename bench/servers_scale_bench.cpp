// The daemon's cost at many servers, on real wireguard-go interfaces in
// fresh namespaces (the program re-runs itself through netns-run; root):
//   manager_s    the manager's half of a reconcile pass (no change)
//   pass_s       the whole no-change pass (manager and network halves)
//   status_ms    the "status" call in process: the view and its encoding,
//                as the daemon's socket handler makes them
//   *_programs   programs started by each (counted at the runner)
//   daemon       the real daemon over the same state: its status call over
//                the socket (median of 21; to the answer's last byte, and the
//                client's parse of it apart), the same call while 70 other
//                status callers keep the daemon busy, then RSS and threads
//                after a burst of 50 concurrent status requests, and 10 s later
// Each figure is the median of REPEAT runs.
//
// PROFILE_SECONDS=N (environment) keeps the state for profiling: after the
// in-process figures, and again after the daemon's socket figure, status
// calls run back to back for N seconds while the process id to attach to
// (perf record -g -p PID) is printed. HOLD_SECONDS=N instead keeps the
// state idle that long after the in-process figures, so that
//   nsenter -t PID -m -n -p env ZUND_NETNS_RUN=1 ... servers_scale_bench status N
// can time N status calls of another build over the same state (or, with
// "daemon", run that build's daemon over it). A held state keeps its
// interfaces: each wireguard-go holds one of root's inotify instances
// (fs.inotify.max_user_instances, 128 by default). For its run the bench
// raises that limit by its number of servers and puts it back at the end,
// so that 100 servers fit beside what others on the machine hold.
//
// systemctl is the test stand-in (tests/fakes/systemctl), except that a small
// compiled program beside this one (systemctl_standin) answers is-active and
// is-enabled: the stand-in's shell costs tens of ms a call, and so does
// starting this program, linked with the whole daemon; either would
// dominate what is measured.
//
//   servers_scale_bench SERVERS CLIENTS [REPEAT]   defaults 10 100 3
//   servers_scale_bench status CALLS                over a held state (above);
//                                                   STATUS_OUT=FILE keeps its last answer
//   servers_scale_bench daemon                      the daemon's figures over it
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/command.h"
#include "common/context.h"
#include "common/json.h"
#include "scale_state.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"
#include "vpn/manager.h"
#include "vpngateway/http.h"
#include "vpngateway/service/runtime_service.h"
#include "vpngateway/service/vpn_manager.h"

namespace {

using namespace bench;
namespace fs = std::filesystem;
namespace json = common::json;
using Clock = std::chrono::steady_clock;
using common::Context;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// PROFILE_SECONDS, or 0 when unset.
int secondsFrom(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? std::stoi(value) : 0;
}

// `call` back to back for PROFILE_SECONDS, announcing the process to attach to.
void holdForProfile(const char* what, pid_t pid, const std::function<void()>& call) {
  if (const int idle = secondsFrom("HOLD_SECONDS"); idle > 0) {
    std::printf("hold: state kept in pid %d for %d s\n", static_cast<int>(pid), idle);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    return;
  }
  const int hold = secondsFrom("PROFILE_SECONDS");
  if (hold <= 0) return;
  std::printf("profile: %s in pid %d for %d s\n", what, static_cast<int>(pid), hold);
  std::fflush(stdout);
  int calls = 0;
  const auto end = Clock::now() + std::chrono::seconds(hold);
  while (Clock::now() < end) {
    call();
    ++calls;
  }
  std::printf("profile: %d calls\n", calls);
  std::fflush(stdout);
}

struct Sample {
  double seconds;
  int programs;
};

// The median run of `step`, with the programs it started.
Sample median(int repeat, CountingRunner& runner, const std::function<void()>& step) {
  std::vector<Sample> samples;
  for (int i = 0; i < repeat; ++i) {
    runner.take();
    const auto start = Clock::now();
    step();
    samples.push_back({seconds(Clock::now() - start), runner.take()});
  }
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  return samples[samples.size() / 2];
}

std::string procField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return line.substr(field.size());
  }
  return "?";
}

// Status calls timed one after another over the daemon's socket.
constexpr int kSocketCalls = 21;

// Status callers that keep the daemon busy: each asks again as soon as it
// is answered.
constexpr int kCrowd = 70;
// Calls timed beside them (each may wait for the whole crowd).
constexpr int kCrowdCalls = 9;

// One status call after another, timed while kCrowd others run at once:
// what a legitimate caller waits behind a crowd of readers.
void statusBesideCrowd() {
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, failed{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    crowd.emplace_back([&] {
      while (!stop) {
        try {
          const auto reply = testsupport::adminRequest({{"action", "status"}}, std::chrono::minutes(5));
          ++(reply.status == 200 ? answered : failed);
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  // Every caller of the crowd has had an answer: all of them are at it.
  testsupport::waitUntil([&] { return answered + failed >= kCrowd; }, std::chrono::minutes(5));
  std::vector<double> calls;
  for (int i = 0; i < kCrowdCalls; ++i) {
    const auto start = Clock::now();
    const auto reply = testsupport::adminRequest({{"action", "status"}}, std::chrono::minutes(5));
    calls.push_back(seconds(Clock::now() - start) * 1000);
    if (reply.status != 200)
      throw std::runtime_error("status beside the crowd: " + std::to_string(reply.status));
  }
  const long before = answered;
  stop = true;
  for (auto& t : crowd) t.join();
  std::sort(calls.begin(), calls.end());
  std::printf(
      "daemon: status over the socket beside %d concurrent status callers: median %.1f ms, slowest %.1f ms "
      "(of %d); the crowd had %ld answers and %ld failures\n",
      kCrowd, calls[calls.size() / 2], calls.back(), kCrowdCalls, before, long(failed));
  std::fflush(stdout);
}

// The real daemon over the state the service left: its RSS and threads
// after a burst of 50 concurrent status calls.
void measureDaemon(const std::string& path) {
  testsupport::TempDir logs;
  testsupport::BackgroundProcess daemon({testsupport::daemonPath()}, logs.path() / "daemon.log",
                                        {"PATH=" + path, "BRENIX_NETWORK_APPLY=1"});
  if (!testsupport::waitUntil(
          [&] { return testsupport::connects(testsupport::kDaemonSocket) || !daemon.running(); },
          std::chrono::minutes(10))) {
    throw std::runtime_error("daemon did not start: " + daemon.output());
  }
  const std::string before = procField(daemon.pid(), "VmRSS:");
  // One call at a time through the socket, as the web server asks: the
  // view, its encoding and the transport (a tick of the daemon's own may
  // hold the mutex meanwhile; the median keeps that out).
  // The call ends with the answer's last byte; the client's own parse of
  // it is timed apart. The first call waits out the daemon's start-up pass
  // and is not counted.
  testsupport::adminRequest({{"action", "status"}}, std::chrono::minutes(5));
  std::vector<double> calls, parses;
  size_t answerBytes = 0;
  const double cpuBefore = processCPU(daemon.pid());
  for (int i = 0; i < kSocketCalls; ++i) {
    const auto start = Clock::now();
    const auto reply = testsupport::adminRequest({{"action", "status"}}, std::chrono::minutes(5));
    const auto received = Clock::now();
    if (reply.status != 200)
      throw std::runtime_error("status over the socket: " + std::to_string(reply.status));
    common::json::parseOne(reply.body);
    calls.push_back(seconds(received - start) * 1000);
    parses.push_back(seconds(Clock::now() - received) * 1000);
    answerBytes = reply.body.size();
  }
  // With the daemon's own ticks meanwhile, if any, and systemctl's runs.
  const double cpuPerCall = (processCPU(daemon.pid()) - cpuBefore) / kSocketCalls * 1000;
  std::sort(calls.begin(), calls.end());
  std::sort(parses.begin(), parses.end());
  std::printf(
      "daemon: status over the socket %.1f ms to the answer's last byte (median of %d; %zu bytes), "
      "the client's parse of it %.1f ms more; the daemon's CPU %.1f ms a call (mean), load %.1f\n",
      calls[calls.size() / 2], kSocketCalls, answerBytes, parses[parses.size() / 2], cpuPerCall, loadNow());
  holdForProfile("status over the socket", daemon.pid(), [] {
    testsupport::adminOperation({{"action", "status"}}, std::chrono::minutes(5));
  });
  // SOCKET_ONLY=1: the socket figure alone, to compare two daemons back to back.
  if (std::getenv("SOCKET_ONLY") != nullptr) return;
  statusBesideCrowd();
  std::vector<std::future<std::string>> burst;
  for (int i = 0; i < 50; ++i) {
    burst.push_back(std::async(std::launch::async, [] {
      try {
        auto [status, body] = testsupport::adminOperation({{"action", "status"}}, std::chrono::minutes(5));
        return status == 200 ? std::string("200") : std::to_string(status) + " " + body.value("error", "");
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }));
  }
  std::map<std::string, int> outcomes;
  for (auto& r : burst) ++outcomes[r.get()];
  std::string answers;
  for (const auto& [what, n] : outcomes) answers += " " + std::to_string(n) + " x " + what + ";";
  std::printf("daemon: 50 status calls:%s RSS before the burst%s, after%s, peak%s; threads after %s\n",
              answers.c_str(), before.c_str(), procField(daemon.pid(), "VmRSS:").c_str(),
              procField(daemon.pid(), "VmHWM:").c_str(), procField(daemon.pid(), "Threads:").c_str());
  // Idle workers above the pool's base leave after a few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("daemon after 10 s idle: RSS%s, threads %s\n", procField(daemon.pid(), "VmRSS:").c_str(),
              procField(daemon.pid(), "Threads:").c_str());
  std::fflush(stdout);
}

// Room for `more` inotify instances of root for as long as it lives; the
// limit is the machine's, so it is put back as it was.
class InotifyRoom {
 public:
  explicit InotifyRoom(int more) {
    std::ifstream(kLimit) >> before_;
    if (before_ > 0) std::ofstream(kLimit) << before_ + more;
  }
  ~InotifyRoom() {
    if (before_ > 0) std::ofstream(kLimit) << before_;
  }
  InotifyRoom(const InotifyRoom&) = delete;
  InotifyRoom& operator=(const InotifyRoom&) = delete;

 private:
  static constexpr const char* kLimit = "/proc/sys/fs/inotify/max_user_instances";
  int before_ = 0;
};

int run(int servers, int clients, int repeat) {
  const InotifyRoom room(servers);
  testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
  testsupport::FakeSystemd systemd;
  testsupport::TempDir bin;
  const std::string path = standinFirst(bin);
  testsupport::writeWebPolicy(testsupport::kOfficePolicy);

  auto runner = std::make_shared<CountingRunner>();
  {
    Gateway gw(runner);
    makeServersAndClients(gw, servers, clients);

    const Sample manager = median(repeat, *runner, [&] { gw.reconcileManager(); });
    const Sample pass = median(repeat, *runner, [&] { gw.reconcile(); });
    const Sample status = median(repeat, *runner, [&] { gw.status(); });
    std::printf(
        "%d servers x %d clients: manager_s %.3f (%d programs), pass_s %.3f (%d programs), "
        "status_ms %.1f (%d programs)\n",
        servers, clients, manager.seconds, manager.programs, pass.seconds, pass.programs,
        status.seconds * 1000, status.programs);
    std::fflush(stdout);
    holdForProfile("status in process", ::getpid(), [&] { gw.status(); });
  }
  measureDaemon(path);
  return 0;
}

// Status calls over a state another run of this bench holds.
int statusOnly(int calls) {
  testsupport::FakeSystemd systemd;
  testsupport::TempDir bin;
  standinFirst(bin);
  auto runner = std::make_shared<CountingRunner>();
  Gateway gw(runner);
  std::string body;
  const Sample status = median(calls, *runner, [&] { body = gw.status(); });
  std::printf("status_ms %.1f (%d programs), median of %d\n", status.seconds * 1000, status.programs, calls);
  // STATUS_OUT=FILE keeps the last answer, to compare two builds' answers over one state.
  if (const char* out = std::getenv("STATUS_OUT")) std::ofstream(out) << body;
  return 0;
}

// The daemon's figures over a state another run of this bench holds.
int daemonOnly() {
  testsupport::FakeSystemd systemd;
  testsupport::TempDir bin;
  measureDaemon(standinFirst(bin));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::enterTestNamespaces(argc, argv);
  try {
    if (argc > 2 && std::string(argv[1]) == "status") return statusOnly(std::stoi(argv[2]));
    if (argc > 1 && std::string(argv[1]) == "daemon") return daemonOnly();
    const int servers = argc > 1 ? std::stoi(argv[1]) : 10;
    const int clients = argc > 2 ? std::stoi(argv[2]) : 100;
    const int repeat = argc > 3 ? std::stoi(argv[3]) : 3;
    return run(servers, clients, repeat);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "servers_scale_bench: %s\n", e.what());
    return 1;
  }
}
