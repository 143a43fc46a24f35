// The daemon (and the web server's TLS side) as a hostile or careless
// caller meets them: hundreds of slow, idle, lying and pipelining
// connections beside a legitimate caller, a few thousand mutated operation
// envelopes from a fixed seed, and scoped users against a server they may
// not touch. Timings are printed and recorded, never asserted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http.h"
#include "common/json.h"
#include "common/strings.h"
#include "support/fake_systemd.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"
#include "support/web_server.h"

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::BackgroundProcess;
using testsupport::Duration;
using testsupport::kDaemonSocket;

namespace {

// How long a legitimate request may take beside the attackers before the
// test calls it unanswered: generous, the machine may be busy.
constexpr auto kProbeBound = 20s;

// The single-group catalog. Writing it back over kTwoGroupPolicy is also how one
// BrokenBesideHealthy case takes the lab group away from wg0's client.
constexpr const char* kPolicy = testsupport::kOfficePolicy;

// Returns a connected descriptor that the caller owns, or -1. The callers hand the result straight
// to RawConnection, which accepts -1 and reports it through ok().
int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The bounded print cuts an overlong path to the size of sun_path and still ends it with a zero
  // byte.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // When socket() itself failed, fd is already -1, so the condition is skipped and the final
  // return passes that -1 on.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// From `source` when given (an address of the local host).
int connectTcp(const std::string& ip, uint16_t port, const std::string& source = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Binding before connecting sets the address the server sees as the peer. The source port stays
  // 0, so the kernel picks a free one. An unparsable source or a refused bind counts as a failed
  // connection rather than falling back to the default address.
  if (fd >= 0 && !source.empty() &&
      (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
       ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
    ::close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection that sends raw bytes, in the clear or over TLS once the
// handshake is done, and never reads unless asked.
class RawConnection {
 public:
  // Takes over fd. With a null context the connection stays in the clear; otherwise the blocking
  // handshake finishes inside the constructor, so a caller that sees ok() can send at once.
  RawConnection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (fd_ < 0 || tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    // A failed handshake releases both the TLS object and the socket and leaves fd_ at -1, so ok()
    // turns false and the destructor has nothing left to release.
    if (SSL_connect(ssl_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    // SSL_set_fd does not hand the socket over to the TLS object, so freeing that object leaves
    // the descriptor open and it is closed separately. No TLS shutdown is sent: the peer just sees
    // the connection end.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor and free the same TLS object a second time.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // False once the peer has closed (the server cut a slow sender).
  bool send(std::string_view data) {
    // The idle kind sends an empty text, which must count as success. SSL_write with a length of
    // zero has no defined result, so it is never reached with one.
    if (data.empty()) return true;
    // On a blocking socket with the default modes SSL_write returns success only once the whole
    // buffer is written, so this path needs no loop like the one below.
    if (ssl_ != nullptr) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return. The TLS path has no such
      // flag and depends on SetUp ignoring SIGPIPE.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `count` HTTP responses have arrived whole or the peer stops;
  // returns their status codes. Only for plain connections.
  std::vector<int> statuses(size_t count) {
    std::string got;
    std::vector<int> out;
    char buf[4096];
    while (out.size() < count) {
      // The ten seconds bound each wait for more data, not the whole call, so a peer that stops
      // answering yields a shorter list instead of a hang.
      timeval tv{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      // The scan below goes over everything received so far, because a status line may be split
      // between two reads. Without emptying the list first, two responses from one read and a
      // third from the next would count as five.
      out.clear();
      for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
        // Nine is the length of "HTTP/1.1 ", so the number is read from the first digit of the
        // code and ends at the space after it.
        out.push_back(std::atoi(got.c_str() + at + 9));
      }
    }
    return out;
  }

 private:
  int fd_;
  // Null means the connection is in the clear; send() chooses its path by this alone.
  SSL* ssl_ = nullptr;
};

// One way of misbehaving. The name serves only to report connections that failed, while bytes and
// trickles decide how Attackers uses the connection.
struct Hostile {
  std::string name;
  std::string bytes;  // sent at once
  bool trickles;      // then one byte every 100 ms
};

// The body goes into the kinds that send a finished request or a finished body, so the caller
// decides how much work those requests cause.
std::vector<Hostile> hostileKinds(const std::string& body) {
  const std::string post = "POST /operation HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string whole = post + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Apart from the idle and the doubled kind, each leaves the server expecting more. With the body
  // "{}" a promised length of 8000 is 7998 bytes short. The chunk size 100 is hexadecimal, so that
  // chunk announces 256 bytes and only "{" comes at once.
  return {
      {"idle", "", false},
      {"half a header", post, false},
      {"a trickled header", "POST /operation HTTP/1.1\r\nHo", true},
      {"a trickled body", post + "Content-Length: 100000\r\n\r\n{", true},
      {"a length promising more", post + "Content-Length: 8000\r\n\r\n" + body, false},
      {"two requests in one write", whole + whole, false},
      {"a chunked body begun", post + "Transfer-Encoding: chunked\r\n\r\n100\r\n{", true},
  };
}

// Opens `each` connections of every attack and keeps the trickling ones
// sending until destroyed.
class Attackers {
 public:
  // Opens seven kinds times `each` connections one after another on the calling thread: 80 gives
  // 560, 25 gives 175. The dial function is called nowhere else, so it may use plain local state.
  Attackers(const std::function<int()>& dial, SSL_CTX* tls, const std::string& body, int each) {
    for (const Hostile& a : hostileKinds(body)) {
      for (int i = 0; i < each; ++i) {
        auto c = std::make_unique<RawConnection>(dial(), tls);
        // A connection that fails here is closed on leaving this round and its kind is noted, once
        // per failed connection. Tests require failed() to be empty, since otherwise they would
        // measure a lighter load than they claim.
        if (!c->ok() || !c->send(a.bytes)) {
          failed_.push_back(a.name);
          continue;
        }
        (a.trickles ? trickling_ : still_).push_back(std::move(c));
      }
    }
    // Started last, when both lists are complete. Nothing changes the lists afterwards, so this
    // thread and size() can read them without a lock, and from here on only this thread touches
    // the trickling connections.
    trickler_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The result is dropped on purpose: a server may cut a slow sender, and the remaining
        // connections must go on trickling.
        for (auto& c : trickling_) c->send("a");
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Attackers() {
    // The thread sees the request only between rounds, so this may wait out one 100 ms pause. It
    // must have ended before the connections it writes to are destroyed.
    trickler_.request_stop();
    trickler_.join();
  }
  size_t size() const { return trickling_.size() + still_.size(); }
  // The attacks whose connection could not even be opened.
  const std::vector<std::string>& failed() const { return failed_; }

 private:
  // The connections in still_ are never used again; being held here is what keeps them open.
  std::vector<std::unique_ptr<RawConnection>> trickling_, still_;
  std::vector<std::string> failed_;
  std::jthread trickler_;
};

// Uses the steady clock, so a change of the system time does not distort a measurement. Fractions
// of a millisecond are dropped.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

// The actor and the access record are independent inputs: the tests send the same "bob" with full
// rights, narrow rights or a foreign scope to see what the access alone decides.
json::Value envelopeOf(const std::string& actor, json::Value access, json::Value mutation) {
  return {{"actor", actor}, {"access", std::move(access)}, {"mutation", std::move(mutation)}};
}

json::Value fullAccess() { return {{"capabilities", {"admin.full"}}, {"scope", {{"mode", "all"}}}}; }

// Puts the timeout before the content type, so that operations can leave the type at JSON while
// the health requests pass an empty one.
common::HttpResponse daemonRequest(const std::string& method, const std::string& target,
                                   const std::string& body, Duration timeout,
                                   const std::string& type = "application/json") {
  return testsupport::daemonRequest(method, target, body, type, timeout);
}

// The PrivateKey values of every WireGuard configuration the daemon wrote.
std::set<std::string> serverPrivateKeys() {
  std::set<std::string> keys;
  // Iterating a missing directory would throw, while for the callers no directory simply means no
  // keys.
  if (!fs::exists("/etc/wireguard")) return keys;
  for (const auto& entry : fs::directory_iterator("/etc/wireguard")) {
    std::istringstream lines(testsupport::readFile(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("PrivateKey")) {
        // Cuts at the first equals sign only, so the padding of a base64 key survives: "PrivateKey
        // = abc=" gives "abc=".
        keys.insert(std::string(common::trimSpace(line.substr(line.find('=') + 1))));
      }
    }
  }
  return keys;
}

class Attack : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE covers the whole test process: a TLS write to a connection the server has
  // closed would otherwise end the run instead of returning an error.
  void SetUp() override {
    testsupport::requireTestNamespaces();
    ::signal(SIGPIPE, SIG_IGN);
    testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
  }

  // The new process is started before the old object is replaced, so a test that restarts the
  // daemon has to stop the first one itself and wait until it is gone.
  void startDaemon(const std::vector<std::string>& env = {}) {
    daemon = std::make_unique<BackgroundProcess>(std::vector<std::string>{testsupport::daemonPath()},
                                                 logs.path() / "daemon.log", env);
    // The wait also ends when the process dies, so a daemon that fails to start is reported with
    // its log at once. The assertion after it then tells a listening daemon from a dead one.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return testsupport::connects(kDaemonSocket) || !daemon->running(); },
                               testsupport::kDaemonStartLimit))
        << daemon->output();
    ASSERT_TRUE(daemon->running()) << daemon->output();
  }

  json::Value status() {
    auto [code, view] = testsupport::adminOperation({{"action", "status"}});
    EXPECT_EQ(code, 200);
    return view;
  }

  // An administrator's action at the current revision: "" or the error code.
  std::string act(json::Value mutation) {
    // Reads the revision afresh for every action, so a change made by an earlier step does not
    // leave this one with an outdated number. Any revision already in the mutation is overwritten.
    mutation["revision"] = status()["revision"];
    auto [code, body] = testsupport::adminOperation(std::move(mutation));
    // A refusal without an error field becomes text such as "HTTP 500", so it can never be
    // mistaken for the empty string that means success.
    return code == 200 ? "" : body.value("error", "HTTP " + std::to_string(code));
  }

  // wg0, owned by the administrator, stopped, with one client "phone".
  void createServerAndClient() {
    testsupport::writeWebPolicy(kPolicy);
    ASSERT_EQ(act({{"action", "server-create"}, {"server", testsupport::officeServer(false)}}), "")
        << daemon->output();
    ASSERT_EQ(act({{"action", "client-create"}, {"server_id", "wg0"}, {"client_id", "phone"}}), "")
        << daemon->output();
  }

  testsupport::FakeSystemd systemd;
  testsupport::TempDir logs;
  std::unique_ptr<BackgroundProcess> daemon;
};

TEST_F(Attack, SlowIdleAndPipeliningConnectionsLeaveTheDaemonAnswering) {
  startDaemon();
  const std::string statusBody = json::encodeValue(envelopeOf("admin", fullAccess(), {{"action", "status"}}));

  RawConnection pipelined(connectUnix(kDaemonSocket), nullptr);
  const std::string one =
      "POST /operation HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(statusBody.size()) + "\r\n\r\n" + statusBody;
  // Three requests leave in one go before any answer is read, so the server must keep the later
  // ones and answer each of them on the same connection.
  ASSERT_TRUE(pipelined.send(one + one + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(pipelined.statuses(3), (std::vector<int>{200, 200, 200}));

  // The attackers' own requests are refused at once ("{}" names no actor):
  // the probe measures the transport, not a queue of real work.
  Attackers attackers([] { return connectUnix(kDaemonSocket); }, nullptr, "{}", 80);
  // All 560 connections, seven kinds of 80, must have opened and taken their first bytes, or the
  // probes below would say little.
  EXPECT_THAT(attackers.failed(), ::testing::IsEmpty());

  // The two probes run one after the other and each has its own start. One needs no operation, the
  // other goes through the operation path with full access.
  auto begin = std::chrono::steady_clock::now();
  auto health = daemonRequest("GET", "/health", "", kProbeBound, "");
  const auto healthTook = since(begin);
  begin = std::chrono::steady_clock::now();
  auto view = daemonRequest("POST", "/operation", statusBody, kProbeBound);
  const auto statusTook = since(begin);

  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(view.status, 200) << view.body;
  RecordProperty("hostile_connections", static_cast<int>(attackers.size()));
  RecordProperty("health_ms", static_cast<int>(healthTook.count()));
  RecordProperty("status_ms", static_cast<int>(statusTook.count()));
  std::cout << "daemon: GET /health answered in " << healthTook.count() << " ms, status in "
            << statusTook.count() << " ms beside " << attackers.size() << " hostile connections\n";
  EXPECT_TRUE(daemon->running()) << daemon->output();
}

TEST_F(Attack, SlowAndIdleConnectionsLeaveTheWebServerAnswering) {
  startDaemon();
  testsupport::WebServer web;
  // A client context checks no certificate by default, so the hostile connections get through the
  // handshake with any server certificate. The legitimate request below pins the server's
  // certificate instead.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const auto colon = web.listen().rfind(':');
  const std::string ip = web.listen().substr(0, colon);
  const auto port = static_cast<uint16_t>(std::stoi(web.listen().substr(colon + 1)));

  // Sixteen connections an address: each within what one address may hold.
  int dialed = 0;
  Attackers attackers([&] { return connectTcp(ip, port, "127.0.0." + std::to_string(20 + dialed++ / 16)); },
                      tls.get(), "{}", 25);
  EXPECT_THAT(attackers.failed(), ::testing::IsEmpty());

  // The probe comes from the default source address, so it does not share an address with the
  // hostile connections.
  common::HttpClientOptions options;
  options.host = ip;
  options.port = port;
  options.pinnedCertificateFile = testsupport::WebServer::certificate();
  options.requestTimeout = kProbeBound;
  common::HttpRequest r;
  r.method = "GET";
  r.target = "/";
  const auto begin = std::chrono::steady_clock::now();
  auto page = common::httpRequest(common::Context::background().withTimeout(kProbeBound), options, r);
  const auto took = since(begin);

  EXPECT_EQ(page.status, 200);
  RecordProperty("hostile_connections", static_cast<int>(attackers.size()));
  RecordProperty("page_ms", static_cast<int>(took.count()));
  std::cout << "web server: GET / answered in " << took.count() << " ms beside " << attackers.size()
            << " hostile TLS connections\n";
  EXPECT_TRUE(web.process().running());
}

// Builds mutated envelopes from a fixed seed: the actions the daemon knows
// (update and backup actions left out: they start long jobs; uplinks only a
// little: simple mode refuses them all), wrong types,
// hostile texts, scoped and malformed access, unknown and repeated keys,
// broken JSON.
class EnvelopeMutator {
 public:
  // The same seed repeats the same cases within one build. Another standard library or compiler
  // may give others, since neither the distribution's algorithm nor the order in which call
  // arguments are evaluated is settled by the language.
  explicit EnvelopeMutator(uint64_t seed) : rng_(seed) {}

  std::string next(const json::Value& revision) {
    // Mostly the administrator, so that most cases get past the access
    // check to the actions themselves.
    json::Value envelope = envelopeOf(chance(4) ? pick(actors()) : "admin",
                                      chance(3) ? pick(accesses()) : fullAccess(), pick(mutations()));
    // Must come before the edits: here the mutation is still an object, while an edit may turn it
    // into a number or a list that cannot take a key.
    envelope["mutation"]["revision"] = chance(8) ? pick(values()) : revision;
    // Zero, one or two edits, so about a third of the envelopes keep their structure and differ
    // only in the choices made above.
    const size_t edits = below(3);
    for (size_t i = 0; i < edits; ++i) mutate(envelope);
    std::string text = json::encodeValue(envelope);
    // Text damage comes last because it may leave something that is no longer JSON and could not
    // be edited as a value.
    if (chance(10)) text = textual(std::move(text));
    return text;
  }

 private:
  // Gives 0 to n - 1, and n must be at least 1: with 0 the upper bound would wrap round to the
  // largest size. The callers keep to this by using non-empty lists, non-empty containers and the
  // text of an object.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(size_t oneIn) { return below(oneIn) == 0; }
  template <class T> const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

  // "admin" is repeated here, so even when the actor is drawn from this list it is sometimes the
  // valid one. The others try an empty name, a space, a path and a trailing line break.
  static const std::vector<std::string>& actors() {
    static const std::vector<std::string> v = {"admin", "bob", "", "a b", "../root", "admin\n"};
    return v;
  }
  // Mixes well-formed records, full and limited, with a repeated capability, an empty capability
  // list under an unknown mode, and an unknown capability.
  static const std::vector<json::Value>& accesses() {
    static const std::vector<json::Value> v = {
        fullAccess(),
        {{"capabilities", {"servers.manage", "clients.manage", "clients.export"}},
         {"scope", {{"mode", "selected"}, {"server_ids", {"other"}}}}},
        {{"capabilities", {"servers.read", "clients.read"}}, {"scope", {{"mode", "owned"}}}},
        {{"capabilities", {"admin.full", "admin.full"}}, {"scope", {{"mode", "all"}}}},
        {{"capabilities", json::Value::array()}, {"scope", {{"mode", "everything"}}}},
        {{"capabilities", {"root"}}, {"scope", {{"mode", "all"}}}},
    };
    return v;
  }
  // Well-formed starting points that mostly name wg0 and phone, which createServerAndClient has
  // made, so unedited cases reach real records. Some delete or change them, so later cases may
  // meet a different state.
  static const std::vector<json::Value>& mutations() {
    static const std::vector<json::Value> v = {
        {{"action", "status"}},
        {{"action", "reconcile"}},
        {{"action", "route-status"}},
        {{"action", "route-save"},
         {"route",
          {{"id", "lab"},
           {"name", "Lab"},
           {"destination", "10.40.0.0/16"},
           {"mode", "interface"},
           {"interface", "lo"},
           {"metric", 10},
           {"enabled", false}}}},
        {{"action", "server-preview"},
         {"server",
          {{"input",
            {{"name", "wg1"},
             {"transport", "wireguard"},
             {"listen_port", 51821},
             {"server_address", "10.9.0.1/24"},
             {"client_network", "10.9.0.0/24"}}},
           {"defaults", {{"group_ids", {"office"}}}}}}},
        {{"action", "server-update"},
         {"server_id", "wg0"},
         {"server",
          {{"input",
            {{"name", "wg0"},
             {"transport", "wireguard"},
             {"listen_port", 51820},
             {"server_address", "10.8.0.1/24"},
             {"client_network", "10.8.0.0/24"}}},
           {"defaults", {{"group_ids", {"office"}}}}}}},
        {{"action", "server-toggle"}, {"server_id", "wg0"}, {"enabled", false}},
        {{"action", "server-delete"}, {"server_id", "wg0"}},
        {{"action", "client-create"}, {"server_id", "wg0"}, {"client_id", "tablet"}},
        {{"action", "client-policy"},
         {"server_id", "wg0"},
         {"client_id", "phone"},
         {"client", {{"groups_mode", "replace"}, {"group_ids", {"office"}}}}},
        {{"action", "client-delete"}, {"server_id", "wg0"}, {"client_id", "nobody"}},
        {{"action", "client-export"}, {"server_id", "wg0"}, {"client_id", "phone"}},
        {{"action", "uplink-create"},
         {"import",
          {{"name", "home"},
           {"transport", "wireguard"},
           {"method", "text"},
           {"config_text", "[Interface]\nPrivateKey = x\n"}}}},
        {{"action", "uplink-delete"}, {"uplink", {{"id", "home"}}}},
    };
    return v;
  }
  // Values for any field whatever its type: 65536 is one past the largest port,
  // 18446744073709551615 the largest unsigned 64-bit number, and the text with a line break would
  // start a new line if copied into a configuration file.
  static const std::vector<json::Value>& values() {
    static const std::vector<json::Value> v = {
        nullptr,
        true,
        0,
        -1,
        65536,
        18446744073709551615ull,
        1.5,
        1e308,
        "",
        "wg0",
        "phone",
        "../../etc/passwd",
        "$(reboot)",
        "a\nPostUp = reboot",
        std::string(5000, 'x'),
        "\xc3\x28",
        json::Value::array(),
        json::Value::array({1, "x", nullptr}),
        json::Value::object(),
        json::Value{{"mode", "all"}},
    };
    return v;
  }

  // One change somewhere below the envelope's top (which stays an object).
  void mutate(json::Value& root) {
    static const char* kTop[] = {"actor", "access", "mutation"};
    // Starts at one of the three parts and never at the root, so the root stays an object and the
    // key lookups of a second edit keep working. A part may itself be replaced whole.
    json::Value* node = &root[kTop[below(3)]];
    // Goes one level deeper with a chance of two in three and stops at a plain value. Empty
    // containers stop the walk too, since there is no child to draw from.
    while ((node->is_object() || node->is_array()) && !node->empty() && !chance(3)) {
      if (node->is_array()) {
        node = &(*node)[below(node->size())];
      } else {
        auto it = node->begin();
        std::advance(it, static_cast<long>(below(node->size())));
        node = &it.value();
      }
    }
    switch (below(4)) {
      case 0:
        *node = pick(values());
        break;
      case 1:
        // Removes the first member of an object; anything without members becomes null instead, so
        // this choice has an effect on plain values as well.
        if (node->is_object() && !node->empty())
          node->erase(node->begin());
        else
          *node = nullptr;
        break;
      case 2:
        // Objects gain a key the daemon does not know, and other values are wrapped in a list of
        // one, which changes their type but keeps their content.
        if (node->is_object())
          (*node)["unknown"] = 1;
        else
          *node = json::Value::array({*node});
        break;
      default:
        // Ignores the chosen node and swaps only the action, leaving the fields of the old one,
        // such as a server-delete carrying a client's fields. The check is needed because an
        // earlier edit may have replaced the mutation by something that takes no key.
        if (root["mutation"].is_object()) root["mutation"]["action"] = pick(mutations()).at("action");
        break;
    }
  }

  // Damage to the text itself: cut short, a byte changed, a key repeated.
  std::string textual(std::string text) {
    switch (below(3)) {
      case 0:
        // The new length is at least one byte less than the old and may be zero, so the closing
        // brace is always lost.
        text.resize(below(text.size()));
        break;
      case 1:
        text[below(text.size())] = static_cast<char>(below(256));
        break;
      default:
        // Position 1 is just after the opening brace, so the text begins with an additional actor
        // in front of the envelope's own members. The comma fits because the root never becomes
        // empty.
        text.insert(1, R"("actor":"admin",)");
        break;
    }
    return text;
  }

  std::mt19937_64 rng_;
};

TEST_F(Attack, MutatedEnvelopesNeverBreakTheDaemon) {
  startDaemon();
  createServerAndClient();
  // Taken before the run, because one of the cases may delete wg0 and its configuration, and its
  // key must still be searched for in the answers.
  const std::set<std::string> keysBefore = serverPrivateKeys();
  // Without at least one key the search at the end would pass without having compared anything.
  ASSERT_FALSE(keysBefore.empty());

  constexpr int kCases = 2000;
  EnvelopeMutator mutator(17);
  json::Value revision = status()["revision"];
  std::vector<std::string> answers;
  std::map<int, int> byStatus;
  std::map<std::string, int> byError;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kCases; ++i) {
    const std::string body = mutator.next(revision);
    common::HttpResponse reply;
    try {
      reply = daemonRequest("POST", "/operation", body, testsupport::kAnswerLimit);
    } catch (const std::exception& e) {
      // The whole envelope is printed with the case number, so a failing case can be sent again by
      // itself.
      FAIL() << "case " << i << " got no answer (" << e.what() << "): " << body << "\n" << daemon->output();
    }
    ++byStatus[reply.status];
    if (reply.status == 400) {
      // A body that is not JSON is passed over in this tally only; the assertion below reports it
      // together with its case number.
      try {
        ++byError[json::parseOne(reply.body).value("error", "")];
      } catch (const std::exception&) {
      }
    }
    // Success and an ordinary refusal are the only outcomes allowed, so an internal error ends the
    // run at the case that caused it.
    ASSERT_TRUE(reply.status == 200 || reply.status == 400)
        << "case " << i << ": " << reply.status << " " << reply.body << " for " << body;
    ASSERT_NO_THROW(json::parseOne(reply.body)) << "case " << i << ": " << reply.body;
    answers.push_back(reply.body);
    // True at cases 99, 199 and so on, twenty times in all. Between two refreshes an accepted
    // change may move the revision on, and the cases after it then carry an outdated one.
    if (i % 100 == 99) {
      ASSERT_TRUE(daemon->running()) << "case " << i << "\n" << daemon->output();
      auto view = status();
      revision = view["revision"];
    }
  }
  const auto took = since(begin);

  // Joins the keys on disk after the run with those from before it, so servers created during the
  // run and servers deleted by it are both covered. The answers are kept until here because the
  // later keys are not known earlier.
  std::set<std::string> keys = serverPrivateKeys();
  keys.insert(keysBefore.begin(), keysBefore.end());
  for (size_t i = 0; i < answers.size(); ++i) {
    for (const std::string& key : keys) {
      ASSERT_EQ(answers[i].find(key), std::string::npos) << "a server's private key in answer " << i;
    }
  }
  EXPECT_TRUE(daemon->running()) << daemon->output();
  EXPECT_EQ(daemonRequest("GET", "/health", "", kProbeBound, "").status, 200);
  RecordProperty("envelopes_ms", static_cast<int>(took.count()));
  std::cout << kCases << " mutated envelopes in " << took.count() << " ms:";
  for (const auto& [code, count] : byStatus) std::cout << " " << count << " x " << code;
  std::cout << "\nrefusals:";
  for (const auto& [code, count] : byError) std::cout << " " << code << " " << count;
  std::cout << "\n";
}

// Users with rights on other servers only, or on the servers they own,
// against a server the administrator owns: every action is refused, the
// status view hides the server, and nothing changes.
TEST_F(Attack, ScopedUsersStayInTheirScope) {
  startDaemon();
  createServerAndClient();
  // Valid records: the most a user of each scope may hold.
  const std::vector<json::Value> accesses = {
      {{"capabilities",
        {"servers.read", "servers.manage", "clients.read", "clients.manage", "clients.export"}},
       {"scope", {{"mode", "selected"}, {"server_ids", {"other"}}}}},
      {{"capabilities",
        {"servers.read", "servers.create", "servers.manage", "clients.read", "clients.manage",
         "clients.export", "uplinks.read", "policies.read"}},
       {"scope", {{"mode", "owned"}}}},
  };
  const json::Value serverInput = {{"name", "wg0"},
                                   {"transport", "wireguard"},
                                   {"listen_port", 51999},
                                   {"server_address", "10.8.0.1/24"},
                                   {"client_network", "10.8.0.0/24"}};
  const json::Value office = {{"group_ids", {"office"}}};
  const std::vector<json::Value> actions = {
      {{"action", "server-update"},
       {"server_id", "wg0"},
       {"server", {{"input", serverInput}, {"defaults", office}}}},
      {{"action", "server-toggle"}, {"server_id", "wg0"}, {"enabled", true}},
      {{"action", "server-restart"}, {"server_id", "wg0"}},
      {{"action", "server-delete"}, {"server_id", "wg0"}},
      {{"action", "server-preview"},
       {"server_id", "wg0"},
       {"server", {{"input", serverInput}, {"defaults", office}}}},
      {{"action", "client-create"}, {"server_id", "wg0"}, {"client_id", "intruder"}},
      {{"action", "client-policy"},
       {"server_id", "wg0"},
       {"client_id", "phone"},
       {"client", {{"groups_mode", "replace"}, {"group_ids", {"office"}}}}},
      {{"action", "client-delete"}, {"server_id", "wg0"}, {"client_id", "phone"}},
      {{"action", "client-export"}, {"server_id", "wg0"}, {"client_id", "phone"}},
  };
  // The servers are compared as encoded text, so a difference in any field of the view counts as a
  // change.
  const std::string before = json::encodeValue(status()["servers"]);
  // Nothing below changes the state, so its revision holds throughout.
  const json::Value revision = status()["revision"];
  for (const json::Value& access : accesses) {
    const json::Value& scope = access["scope"];
    // Each action is copied so that the revision can be added without touching the list, which is
    // used again for the second scope.
    for (json::Value mutation : actions) {
      mutation["revision"] = revision;
      const std::string what = json::encodeValue(scope) + " " + mutation["action"].get<std::string>();
      auto reply = daemonRequest("POST", "/operation", json::encodeValue(envelopeOf("bob", access, mutation)),
                                 testsupport::kAnswerLimit);
      EXPECT_EQ(reply.status, 400) << what;
      // Asks for this very code: a refusal for another reason, such as invalid input or an
      // outdated revision, would say nothing about the scope.
      EXPECT_EQ(json::parseOne(reply.body).value("error", ""), "FORBIDDEN") << what << " " << reply.body;
    }
    auto view = daemonRequest("POST", "/operation",
                              json::encodeValue(envelopeOf("bob", access, {{"action", "status"}})), 60s);
    ASSERT_EQ(view.status, 200) << view.body;
    // The status request itself succeeds for these users; it is the content that must leave wg0
    // out.
    EXPECT_FALSE(json::parseOne(view.body)["servers"].contains("wg0")) << json::encodeValue(scope);
  }
  EXPECT_EQ(json::encodeValue(status()["servers"]), before) << "nothing changed";

  // The same user with wg0 in scope sees it: the refusals above were the scope's.
  json::Value inScope = accesses.front();
  // Changes nothing but the server list of the first record, so the scope is the only difference
  // between seeing wg0 and not seeing it.
  inScope["scope"]["server_ids"] = {"wg0"};
  auto view = daemonRequest("POST", "/operation",
                            json::encodeValue(envelopeOf("bob", inScope, {{"action", "status"}})), 60s);
  EXPECT_TRUE(json::parseOne(view.body)["servers"].contains("wg0")) << view.body;
}

// ---- broken records and half-made changes ----

constexpr const char* kStateDir = "/var/lib/zund-vpn-runtime";
constexpr const char* kUnit0 = "wg-quick@wg0.service";
// The office group of kPolicy and a lab group that only wg0's client uses.
constexpr const char* kTwoGroupPolicy =
    R"({"schema":1,"revision":0,"groups":{"office":{"id":"office","name":"Office",)"
    R"("entries":"192.168.10.0/24","uplink_id":""},"lab":{"id":"lab","name":"Lab",)"
    R"("entries":"192.168.20.0/24","uplink_id":""}},"profiles":{}})";

// wg1 beside wg0: its own port and network.
json::Value secondServer() {
  json::Value s = testsupport::officeServer(true);
  s["input"]["name"] = "wg1";
  s["input"]["listen_port"] = 51821;
  s["input"]["server_address"] = "10.9.0.1/24";
  s["input"]["client_network"] = "10.9.0.0/24";
  s["input"]["published_endpoint"] = "198.51.100.1:51821";
  return s;
}

std::string corporateTable() {
  return testsupport::mustRun({"nft", "list", "table", "inet", "brenix_corporate"});
}
std::string wg0Secrets() { return std::string(kStateDir) + "/vpn/server-secrets/wireguard--wg0"; }
std::string wg0Record() { return std::string(kStateDir) + "/vpn/servers/wireguard--wg0.json"; }

// Removing first means a fresh file with mode 0600 is made, instead of writing into the existing
// one with its old mode.
void replaceFile(const std::string& path, const std::string& text) {
  fs::remove(path);
  testsupport::writeFile(path, text, 0600);
}

// One way to damage wg0 while wg1 stays whole. The file and code are what the status view must
// then list, and unreadable selects which ending the test expects.
struct BrokenPart {
  std::string name;
  std::function<void()> spoil;  // breaks what only wg0 uses
  std::string file;             // as the status view names it
  std::string code;
  // Its records cannot be read, so it goes by name whatever it was set to;
  // a server whose only fault is its plans keeps a healthy one's refusals.
  bool unreadable = true;
};
// Found by the test library through the argument's type; without it a failure would show the
// parameter as raw bytes.
void PrintTo(const BrokenPart& b, std::ostream* os) { *os << b.name; }

class BrokenBesideHealthy : public Attack, public ::testing::WithParamInterface<BrokenPart> {
 protected:
  json::Value statusAs(const json::Value& access) {
    auto reply = daemonRequest("POST", "/operation",
                               json::encodeValue(envelopeOf("bob", access, {{"action", "status"}})),
                               testsupport::kAnswerLimit);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parseOne(reply.body);
  }
};

TEST_P(BrokenBesideHealthy, OnlyItsServerIsDeniedEveryoneAndTheHealthCheckAreTold) {
  const BrokenPart& broken = GetParam();
  startDaemon({"BRENIX_NETWORK_APPLY=1"});
  testsupport::writeWebPolicy(kTwoGroupPolicy);
  ASSERT_EQ(act({{"action", "server-create"}, {"server", testsupport::officeServer(true)}}), "")
      << daemon->output();
  // Only this client uses the lab group, so taking the group out of the catalog breaks wg0 and
  // leaves wg1, whose clients do not need it, in order.
  ASSERT_EQ(act({{"action", "client-create"},
                 {"server_id", "wg0"},
                 {"client_id", "phone"},
                 {"client", {{"groups_mode", "replace"}, {"group_ids", {"lab"}}}}}),
            "");
  ASSERT_EQ(act({{"action", "server-create"}, {"server", secondServer()}}), "") << daemon->output();
  ASSERT_EQ(act({{"action", "client-create"}, {"server_id", "wg1"}, {"client_id", "laptop"}}), "");
  // Shows that wg0's client had access before the damage; otherwise its absence further down would
  // prove nothing.
  ASSERT_THAT(corporateTable(), HasSubstr("10.8.0.2"));

  // The damage is done on disk while the daemon runs, and the reconcile that follows must succeed
  // despite it.
  broken.spoil();
  EXPECT_EQ(act({{"action", "reconcile"}}), "") << "the pass goes on for wg1\n" << daemon->output();

  // Everyone who may see wg0 is told why it is shut, the administrator too.
  const json::Value want = {{"file", broken.file}, {"code", broken.code}, {"server", "wg0"}};
  for (const json::Value& access :
       {fullAccess(), json::Value{{"capabilities", {"servers.read"}}, {"scope", {{"mode", "all"}}}},
        json::Value{{"capabilities", {"clients.read"}}, {"scope", {{"mode", "all"}}}}}) {
    const json::Value view = statusAs(access);
    // Compares the whole list, so a second entry, for instance one for wg1, would fail as well.
    EXPECT_EQ(view["broken_records"], json::Value::array({want})) << json::encodeValue(access);
    EXPECT_TRUE(view["servers"].contains("wg1")) << json::encodeValue(access);
  }
  std::string table = corporateTable();
  EXPECT_THAT(table, HasSubstr("10.9.0.2")) << "wg1's client keeps its access";
  EXPECT_THAT(table, Not(HasSubstr("10.8.0.2"))) << "wg0's client is denied";
  // The interface still appears in the rules although its client's address is gone: wg0 remains
  // covered by the table and is not simply dropped from it.
  EXPECT_THAT(table, HasSubstr("iifname \"wg0\""));

  // Every action on wg1 works.
  EXPECT_EQ(act({{"action", "client-create"}, {"server_id", "wg1"}, {"client_id", "tablet"}}), "")
      << daemon->output();
  EXPECT_EQ(act({{"action", "client-policy"},
                 {"server_id", "wg1"},
                 {"client_id", "laptop"},
                 {"client", {{"groups_mode", "replace"}, {"group_ids", {"office"}}}}}),
            "");
  // The tablet is wg1's second client, so the table must have been written again after the damage
  // for its address to appear.
  EXPECT_THAT(corporateTable(), HasSubstr("10.9.0.3"));
  EXPECT_EQ(act({{"action", "client-export"}, {"server_id", "wg1"}, {"client_id", "laptop"}}), "");
  // The update carries the complete server description with only autostart changed; the two
  // toggles after it then switch wg1 off and on again.
  json::Value wg1 = secondServer();
  wg1["autostart"] = false;
  EXPECT_EQ(act({{"action", "server-update"}, {"server_id", "wg1"}, {"server", wg1}}), "")
      << daemon->output();
  EXPECT_EQ(act({{"action", "server-toggle"}, {"server_id", "wg1"}, {"enabled", false}}), "");
  EXPECT_EQ(act({{"action", "server-toggle"}, {"server_id", "wg1"}, {"enabled", true}}), "");

  // Denied clients are no healthy network.
  auto health = daemonRequest("POST", "/health/reconcile", "", testsupport::kAnswerLimit);
  // Reconciling returned no error above, but that is not enough for this check while wg0's client
  // is shut out.
  EXPECT_EQ(json::parseOne(health.body)["checks"]["network"], "degraded") << health.body;

  // Only the missing group takes this branch. The records of wg0 are readable, so the daemon knows
  // that it is switched on and refuses to delete it, and its secrets stay in place.
  if (!broken.unreadable) {
    EXPECT_EQ(act({{"action", "server-delete"}, {"server_id", "wg0"}}), "DISABLE_SERVER_FIRST");
    EXPECT_TRUE(status()["servers"].contains("wg0"));
    EXPECT_TRUE(fs::exists(wg0Secrets()));
    return;
  }
  // wg0 goes as it stands: running, autostart on, its records unread.
  EXPECT_EQ(act({{"action", "server-delete"}, {"server_id", "wg0"}}), "") << daemon->output();
  EXPECT_FALSE(systemd.enabled(kUnit0));
  EXPECT_NE(systemd.storedState(kUnit0), "active");
  EXPECT_FALSE(testsupport::run({"ip", "link", "show", "dev", "wg0"}).ok());
  EXPECT_FALSE(fs::exists(wg0Record()));
  EXPECT_FALSE(fs::exists(wg0Secrets()));
  EXPECT_FALSE(fs::exists("/etc/wireguard/wg0.conf"));
  // With wg0 gone its entry must leave the broken list too, and the last check shows that the
  // deletion did not cost wg1's client its access.
  const json::Value view = status();
  EXPECT_FALSE(view["servers"].contains("wg0"));
  EXPECT_EQ(view["broken_records"], json::Value::array());
  EXPECT_THAT(corporateTable(), HasSubstr("10.9.0.2"));
}

// The last case alone sets unreadable to false: it damages no file of wg0 but writes a catalog
// without the lab group. The name function labels each case, so the names hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Parts, BrokenBesideHealthy,
    ::testing::Values(BrokenPart{"AnUnreadableServerRecord", [] { replaceFile(wg0Record(), "{"); },
                                 "wireguard--wg0.json", "VPN_STATE_INVALID"},
                      BrokenPart{"AGarbageClientList",
                                 [] { replaceFile(wg0Secrets() + "/clients.json", "\x01garbage"); },
                                 "wireguard--wg0/clients.json", "VPN_STATE_INVALID"},
                      BrokenPart{"ALinkedClientList",
                                 [] {
                                   const std::string list = wg0Secrets() + "/clients.json";
                                   // The link leads to an intact copy of the list, so the expected
                                   // refusal is due to the link itself and not to the content. The
                                   // copy has to be made before the original is removed.
                                   fs::copy_file(list, list + ".elsewhere");
                                   fs::remove(list);
                                   fs::create_symlink(list + ".elsewhere", list);
                                 },
                                 "wireguard--wg0/clients.json", "VPN_STATE_INVALID"},
                      BrokenPart{"AGroupGoneFromTheCatalog", [] { testsupport::writeWebPolicy(kPolicy); },
                                 "runtime.json", "GROUP_NOT_FOUND", false}),
    [](const auto& info) { return info.param.name; });

// The daemon's state directory refuses writes while the manager's tree
// under it still takes them: every save fails as on a full disk.
class FailingSaves {
 public:
  // Each directory is bound onto itself to become a mount with flags of its own. The order
  // matters: the inner bind must lie on top of the outer one, which does not carry mounts below it
  // along, and the read-only flag then applies to the outer mount alone.
  FailingSaves() {
    const std::string dir = kStateDir;
    testsupport::mustRun({"mount", "--bind", dir, dir});
    testsupport::mustRun({"mount", "--bind", dir + "/vpn", dir + "/vpn"});
    testsupport::mustRun({"mount", "-o", "remount,bind,ro", dir});
  }
  // The inner mount goes first, since the outer one is busy while another mount lies on it.
  ~FailingSaves() {
    const std::string dir = kStateDir;
    testsupport::run({"umount", dir + "/vpn"});
    testsupport::run({"umount", dir});
  }
};

TEST_F(Attack, AServerCreateWhoseSaveFailsLeavesNothingAndTheRetrySucceeds) {
  startDaemon();
  testsupport::writeWebPolicy(kPolicy);
  {
    // Lives only in this block, so the directory can be written again when the same create is
    // repeated below.
    FailingSaves saves;
    // Any error code will do; what counts is that every trace is gone: records, secrets,
    // configuration, interface and unit. The status view must still answer while saving fails.
    EXPECT_NE(act({{"action", "server-create"}, {"server", testsupport::officeServer(true)}}), "");
    EXPECT_FALSE(status()["servers"].contains("wg0"));
    EXPECT_FALSE(fs::exists(wg0Record()));
    EXPECT_FALSE(fs::exists(wg0Secrets()));
    EXPECT_FALSE(fs::exists("/etc/wireguard/wg0.conf"));
    EXPECT_FALSE(testsupport::run({"ip", "link", "show", "dev", "wg0"}).ok());
    EXPECT_FALSE(systemd.enabled(kUnit0));
    EXPECT_NE(systemd.storedState(kUnit0), "active");
  }
  // The same name, port and network are used again, so anything left over from the failed attempt
  // could stand in the way.
  EXPECT_EQ(act({{"action", "server-create"}, {"server", testsupport::officeServer(true)}}), "")
      << daemon->output();
  const json::Value wg0 = status()["servers"]["wg0"];
  EXPECT_TRUE(wg0["autostart"].get<bool>());
  EXPECT_TRUE(wg0["active"].get<bool>());
}

TEST_F(Attack, AClientCreateWhoseSaveFailsLeavesNoClientAndTheRetrySucceeds) {
  startDaemon();
  testsupport::writeWebPolicy(kPolicy);
  // The server is created while saving still works, so the failure below strikes the client alone.
  ASSERT_EQ(act({{"action", "server-create"}, {"server", testsupport::officeServer(true)}}), "");
  const json::Value phone = {{"action", "client-create"}, {"server_id", "wg0"}, {"client_id", "phone"}};
  {
    FailingSaves saves;
    EXPECT_NE(act(phone), "");
    const json::Value wg0 = status()["servers"]["wg0"];
    // Looks in each place the client could linger: the peers, the client list, its key file and
    // the firewall table.
    EXPECT_EQ(wg0["peers"], json::Value::array());
    EXPECT_FALSE(wg0["clients"].contains("phone"));
    EXPECT_FALSE(fs::exists(wg0Secrets() + "/client-phone.psk"));
    EXPECT_THAT(corporateTable(), Not(HasSubstr("10.8.0.2")));
  }
  EXPECT_EQ(act(phone), "") << daemon->output();
  EXPECT_EQ(status()["servers"]["wg0"]["peers"].size(), 1u);
}

// The caller hangs up while the create waits for its server to start: the
// create still completes, recorded and enabled as asked.
TEST_F(Attack, AServerCreateWhoseCallerHangsUpCompletes) {
  const std::string hold = "/run/zund-test-hold", held = "/run/zund-test-held";
  testsupport::TempDir wrappers;
  // The condition matches this exact argument list only, so the daemon's other systemctl calls,
  // including those before the create, are not held up.
  testsupport::writeHoldWrapper(wrappers.path().string(), "systemctl",
                                "[ \"$*\" = \"enable --now wg-quick@wg0.service\" ]", hold, held);
  // The wrapper's directory comes first in the search path, so the daemon finds it before the real
  // command.
  startDaemon({"PATH=" + wrappers.path().string() + ":" + std::getenv("PATH")});
  testsupport::writeWebPolicy(kPolicy);

  json::Value mutation = {{"action", "server-create"}, {"server", testsupport::officeServer(true)}};
  mutation["revision"] = status()["revision"];
  const std::string body = json::encodeValue(envelopeOf("admin", fullAccess(), mutation));
  // Must exist before the request is sent, or the start could run through without being held.
  testsupport::writeFile(hold, "", 0600);
  {
    RawConnection caller(connectUnix(kDaemonSocket), nullptr);
    // Sent as raw bytes because an ordinary client call would wait for the answer, while this
    // caller must be able to leave in the middle.
    ASSERT_TRUE(
        caller.send("POST /operation HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body));
    // Once the marker exists the create has reached the start of the unit, so the hang-up happens
    // during the work and not before it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(held); }, Duration(120'000)))
        << daemon->output();
  }  // hung up
  // Lifted only after the caller's connection is closed, so the create finishes with nobody
  // waiting for it.
  fs::remove(hold);

  // The view waits for the create, which holds the service.
  const json::Value wg0 = status()["servers"]["wg0"];
  EXPECT_TRUE(wg0["autostart"].get<bool>()) << daemon->output();
  EXPECT_TRUE(wg0["enabled"].get<bool>());
  EXPECT_TRUE(wg0["active"].get<bool>());
  EXPECT_TRUE(systemd.enabled(kUnit0));
  // The server's own record and the runtime state are separate files, and both must have been
  // written after the caller left, in agreement with the view above.
  const json::Value record = json::parseFirst(testsupport::readFile(wg0Record()));
  EXPECT_TRUE(record["autostart"].get<bool>());
  const json::Value saved = json::parseFirst(testsupport::readFile(std::string(kStateDir) + "/runtime.json"));
  EXPECT_TRUE(saved["servers"]["wg0"]["autostart"].get<bool>());
}

// An older runtime.json put back: the server created since is the
// manager's alone. It is kept, listed, denied, and deleted on request.
TEST_F(Attack, AServerMissingFromAnOlderRuntimeStateIsListedAndCanBeDeleted) {
  startDaemon();
  testsupport::writeWebPolicy(kPolicy);
  ASSERT_EQ(act({{"action", "server-create"}, {"server", secondServer()}}), "") << daemon->output();
  const std::string runtime = std::string(kStateDir) + "/runtime.json";
  // Copied between the two creates, so it knows wg1 but not wg0.
  const std::string older = testsupport::readFile(runtime);
  ASSERT_EQ(act({{"action", "server-create"}, {"server", testsupport::officeServer(true)}}), "");
  ASSERT_EQ(act({{"action", "client-create"}, {"server_id", "wg0"}, {"client_id", "phone"}}), "");
  // The daemon must be gone before its file is exchanged; a running one could write its current
  // state over the older text.
  ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !daemon->running(); }, Duration(30'000)));
  replaceFile(runtime, older);
  startDaemon();

  const json::Value view = status();
  // The code differs from that of a damaged record: the files of wg0 are intact, and only its
  // entry in the runtime state is absent.
  EXPECT_EQ(
      view["broken_records"],
      json::Value::array(
          {{{"file", "wireguard--wg0.json"}, {"code", "SERVER_NOT_IN_RUNTIME_STATE"}, {"server", "wg0"}}}))
      << daemon->output();
  EXPECT_TRUE(fs::exists(wg0Secrets() + "/client-phone.psk")) << "kept";
  EXPECT_THAT(corporateTable(), Not(HasSubstr("10.8.0.2")));

  // Unlike a server with readable records and a runtime entry, this one goes without being
  // switched off first, and its unit and interface go with it.
  EXPECT_EQ(act({{"action", "server-delete"}, {"server_id", "wg0"}}), "") << daemon->output();
  EXPECT_FALSE(fs::exists(wg0Record()));
  EXPECT_FALSE(fs::exists(wg0Secrets()));
  EXPECT_FALSE(fs::exists("/etc/wireguard/wg0.conf"));
  EXPECT_FALSE(testsupport::run({"ip", "link", "show", "dev", "wg0"}).ok());
  EXPECT_FALSE(systemd.enabled(kUnit0));
  EXPECT_EQ(status()["broken_records"], json::Value::array());
  EXPECT_TRUE(status()["servers"].contains("wg1"));
}

}  // namespace
