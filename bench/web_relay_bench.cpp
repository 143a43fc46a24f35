// The web server against the real daemon, both programs run for real in
// fresh namespaces (the program re-runs itself through netns-run; root):
//   relay overhead: the median latency of the status view, one keep-alive
//     client, over HTTPS GET /api/runtime (relayed to the daemon) and over
//     POST /operation straight to the daemon's Unix socket, and their ratio;
//   sessions: GET /api/session requests per second from 50 keep-alive
//     HTTPS clients sharing one signed-in session.
// With "scale", the relay overhead alone over a daemon with SERVERS servers
// of CLIENTS clients each (real wireguard-go interfaces, the stand-in
// systemctl), whose status view is large (about 1 KB a client).
//
//   web_relay_bench [SAMPLES [SECONDS]]             defaults 200 and 5
// With "pages", PAGES open pages over such a daemon, each reading the
// status every 10 s as the page does, and a sign-in every 5 s beside them:
// reads and sign-ins answered and their times, and what failed.
//
//   web_relay_bench scale SERVERS CLIENTS [SAMPLES]  default 50 samples
//   web_relay_bench pages SERVERS CLIENTS [PAGES [SECONDS]]  defaults 50 and 30
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/host_paths.h"
#include "common/json.h"
#include "scale_state.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/runtimed.h"
#include "support/tempdir.h"
#include "support/web_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;
namespace json = common::json;

constexpr int kClients = 50;
constexpr const char* kBenchPassword = "Relay-Bench-Password-2026";
constexpr const char* kHost = "127.0.0.1";
constexpr unsigned short kPort = 10000;
const std::string kOrigin = "https://127.0.0.1:10000";

http::request<http::string_body> makeRequest(http::verb verb, const std::string& host, const std::string& target,
                                             const std::string& body, const std::string& cookie) {
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, host);
  request.keep_alive(true);
  if (!cookie.empty()) request.set(http::field::cookie, cookie);
  if (verb == http::verb::post) {
    request.set(http::field::content_type, "application/json");
    request.set(http::field::origin, kOrigin);
    request.body() = body;
    request.prepare_payload();
  }
  return request;
}

// One keep-alive connection to the daemon's socket.
class DaemonClient {
 public:
  DaemonClient() : socket_(io_) { socket_.connect(asio::local::stream_protocol::endpoint(testsupport::kDaemonSocket)); }

  Response post(const std::string& body) {
    http::write(socket_, makeRequest(http::verb::post, "runtime", "/operation", body, ""));
    Response response;
    http::read(socket_, buffer_, response);
    return response;
  }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::socket socket_;
  beast::flat_buffer buffer_;
};

// One keep-alive HTTPS connection to the web server (its self-signed
// certificate taken as it is: the figures are about time, not trust).
class WebClient {
 public:
  WebClient() : tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
    tls_.set_verify_mode(asio::ssl::verify_none);
    beast::get_lowest_layer(stream_).connect(asio::ip::tcp::endpoint(asio::ip::make_address(kHost), kPort));
    stream_.handshake(asio::ssl::stream_base::client);
  }

  Response request(http::verb verb, const std::string& target, const std::string& cookie,
                   const std::string& body = "") {
    http::write(stream_, makeRequest(verb, "127.0.0.1:10000", target, body, cookie));
    Response response;
    http::read(stream_, buffer_, response);
    return response;
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

Response expectOk(Response response, const char* what) {
  if (response.result_int() != 200)
    throw std::runtime_error(std::string(what) + ": HTTP " + std::to_string(response.result_int()) + " " +
                             response.body());
  return response;
}

// The session cookie of a sign-in ("name=value").
std::string signIn(WebClient& client, const std::string& password) {
  const json::Value body = {{"username", "admin"}, {"password", password}};
  Response response = expectOk(client.request(http::verb::post, "/api/login", "", json::encodeValue(body)), "login");
  const std::string cookie(response[http::field::set_cookie]);
  return cookie.substr(0, cookie.find(';'));
}

// Signed in as the administrator, past the first sign-in's password change.
std::string administratorSession(const std::string& initialPassword) {
  WebClient client;
  const std::string first = signIn(client, initialPassword);
  const std::string next = kBenchPassword;
  const json::Value change = {{"current", initialPassword}, {"next", next}};
  expectOk(client.request(http::verb::post, "/api/password", first, json::encodeValue(change)), "password");
  return signIn(client, next);
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The status view takes the daemon a while (it reads the system's state),
// and the machine's load drifts: the two ways alternate, request by request.
void relayOverhead(const std::string& cookie, int samples) {
  const json::Value envelope = {
      {"actor", "admin"},
      {"access", {{"capabilities", {"admin.full"}}, {"scope", {{"mode", "all"}, {"server_ids", nullptr}}}}},
      {"mutation", {{"action", "status"}}}};
  const std::string body = json::encodeValue(envelope);
  DaemonClient daemon;
  WebClient web;
  std::vector<double> direct, relayed, extra;
  size_t replyBytes = 0;
  for (int i = -10; i < samples; ++i) {
    auto start = Clock::now();
    expectOk(daemon.post(body), "daemon status");
    const double d = msSince(start);
    start = Clock::now();
    replyBytes = expectOk(web.request(http::verb::get, "/api/runtime", cookie), "relayed status").body().size();
    const double r = msSince(start);
    if (i < 0) continue;  // warming up
    direct.push_back(d);
    relayed.push_back(r);
    extra.push_back(r - d);
  }
  std::printf("status view (%zu bytes), median of %d: daemon socket %.2f ms, HTTPS relay %.2f ms, ratio %.2f; "
              "median extra time of the relay %.2f ms\n",
              replyBytes, samples, median(direct), median(relayed), median(relayed) / median(direct), median(extra));
  std::fflush(stdout);
}

void sessionsPerSecond(const std::string& cookie, int seconds) {
  std::vector<std::unique_ptr<WebClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<WebClient>());
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      while (!go) std::this_thread::yield();
      while (!stop) {
        try {
          if (c->request(http::verb::get, "/api/session", cookie).result_int() == 200) ++done;
          else ++failed;
        } catch (const std::exception&) {
          ++failed;
          return;
        }
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("GET /api/session, %d keep-alive clients, %d s: %.0f requests/s (%ld answered, %ld failed)\n", kClients,
              seconds, double(done) / elapsed, long(done), long(failed));
}

}  // namespace

void waitForDaemon(testsupport::BackgroundProcess& daemon) {
  if (!testsupport::waitUntil([&] { return testsupport::connects(testsupport::kDaemonSocket) || !daemon.running(); },
                              std::chrono::minutes(10)) ||
      !daemon.running())
    throw std::runtime_error("the daemon did not start: " + daemon.output());
}

// The real daemon over many servers and clients, and the web server in front of it.
class ScaleGateway {
 public:
  ScaleGateway(int servers, int clients) {
    const std::string path = bench::standinFirst(bin_);
    testsupport::writeWebPolicy(testsupport::kOfficePolicy);
    // As the daemon makes it, before the service in process makes it root's alone:
    // the web server reaches the socket through it.
    testsupport::mustRun({"install", "-d", "-m", "0750", "-o", "root", "-g", "zund-vpn", common::host::kRuntimeRunDir});
    {
      bench::Gateway gw(std::make_shared<bench::CountingRunner>());
      bench::makeServersAndClients(gw, servers, clients);
    }
    daemon_ = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{testsupport::daemonPath()}, logs_.path() / "daemon.log",
        std::vector<std::string>{"PATH=" + path, "BRENIX_NETWORK_APPLY=1"});
    waitForDaemon(*daemon_);
    // Waits out the daemon's start-up pass.
    testsupport::adminRequest({{"action", "status"}}, std::chrono::minutes(5));
    web_ = std::make_unique<testsupport::WebServer>(std::vector<std::string>{"-runtime-socket", testsupport::kDaemonSocket});
  }
  testsupport::WebServer& web() { return *web_; }
  pid_t daemonPid() { return daemon_->pid(); }

 private:
  testsupport::FakeSystemd systemd_;
  testsupport::TempDir bin_;
  testsupport::TempDir logs_;
  std::unique_ptr<testsupport::BackgroundProcess> daemon_;
  std::unique_ptr<testsupport::WebServer> web_;
};

// The relay over a daemon with many servers and clients.
void relayAtScale(int servers, int clients, int samples) {
  ScaleGateway gateway(servers, clients);
  std::printf("%d servers x %d clients: ", servers, clients);
  relayOverhead(administratorSession(gateway.web().initialPassword()), samples);
}

// Resident memory of a process in MiB.
double residentMiB(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmRSS: %lf", &kib) == 1) break;
  std::fclose(f);
  return kib / 1024;
}

// Open pages, each reading the status every 10 s over its own keep-alive
// connection as the page does, their reads spread over those 10 s; beside
// them, a sign-in every 5 s.
void pagesAtScale(int servers, int clients, int pages, int seconds) {
  ScaleGateway gateway(servers, clients);
  testsupport::WebServer& web = gateway.web();
  administratorSession(web.initialPassword());
  std::vector<std::string> cookies;
  for (int i = 0; i < pages; ++i) {
    WebClient client;
    cookies.push_back(signIn(client, kBenchPassword));
  }
  const double webBefore = residentMiB(web.process().pid()), daemonBefore = residentMiB(gateway.daemonPid());
  std::mutex mu;
  std::vector<double> reads, signIns;
  std::map<std::string, int> failures;
  size_t bytes = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < pages; ++i) {
      threads.emplace_back([&, i] {
        std::unique_ptr<WebClient> client;
        for (int k = 0;; ++k) {
          const auto at = start + std::chrono::milliseconds(10'000 * i / pages) + std::chrono::seconds(10 * k);
          if (at >= end) return;
          std::this_thread::sleep_until(at);
          const auto began = Clock::now();
          std::string failure;
          try {
            if (!client) client = std::make_unique<WebClient>();
            Response r = client->request(http::verb::get, "/api/runtime", cookies[i]);
            if (r.result_int() != 200) failure = std::to_string(r.result_int()) + " " + r.body().substr(0, 60);
            std::lock_guard lock(mu);
            bytes = std::max(bytes, r.body().size());
          } catch (const std::exception& e) {
            failure = std::string("connection: ") + e.what();
            client.reset();
          }
          std::lock_guard lock(mu);
          if (failure.empty()) reads.push_back(msSince(began));
          else ++failures[failure];
        }
      });
    }
    for (auto at = start + std::chrono::seconds(5); at < end; at += std::chrono::seconds(5)) {
      std::this_thread::sleep_until(at);
      const auto began = Clock::now();
      try {
        WebClient client;
        signIn(client, kBenchPassword);
        std::lock_guard lock(mu);
        signIns.push_back(msSince(began));
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        ++failures[std::string("sign-in: ") + e.what()];
      }
    }
  }
  const double webAfter = residentMiB(web.process().pid()), daemonAfter = residentMiB(gateway.daemonPid());
  std::sort(reads.begin(), reads.end());
  std::sort(signIns.begin(), signIns.end());
  std::printf("%d servers x %d clients, %d pages for %d s: status view %zu bytes; %zu reads, median %.0f ms, "
              "slowest %.0f ms; %zu sign-ins, median %.0f ms, slowest %.0f ms; web RSS %.0f -> %.0f MiB, "
              "daemon RSS %.0f -> %.0f MiB\n",
              servers, clients, pages, seconds, bytes, reads.size(), reads.empty() ? 0 : median(reads),
              reads.empty() ? 0 : reads.back(), signIns.size(), signIns.empty() ? 0 : median(signIns),
              signIns.empty() ? 0 : signIns.back(), webBefore, webAfter, daemonBefore, daemonAfter);
  for (const auto& [what, count] : failures) std::printf("  failed %d x: %s\n", count, what.c_str());
}

int main(int argc, char** argv) {
  testsupport::enterTestNamespaces(argc, argv);
  if (argc > 3 && std::string(argv[1]) == "pages") {
    try {
      testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
      pagesAtScale(std::stoi(argv[2]), std::stoi(argv[3]), argc > 4 ? std::stoi(argv[4]) : 50,
                   argc > 5 ? std::stoi(argv[5]) : 30);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "web_relay_bench: %s\n", e.what());
      return 1;
    }
  }
  if (argc > 3 && std::string(argv[1]) == "scale") {
    try {
      testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
      relayAtScale(std::stoi(argv[2]), std::stoi(argv[3]), argc > 4 ? std::stoi(argv[4]) : 50);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "web_relay_bench: %s\n", e.what());
      return 1;
    }
  }
  const int samples = argc > 1 ? std::stoi(argv[1]) : 200;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 5;
  try {
    testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
    testsupport::TempDir logs;
    testsupport::BackgroundProcess daemon({testsupport::daemonPath()}, logs.path() / "daemon.log");
    waitForDaemon(daemon);
    testsupport::WebServer server({"-runtime-socket", testsupport::kDaemonSocket});
    const std::string cookie = administratorSession(server.initialPassword());
    relayOverhead(cookie, samples);
    sessionsPerSecond(cookie, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "web_relay_bench: %s\n", e.what());
    return 1;
  }
}
