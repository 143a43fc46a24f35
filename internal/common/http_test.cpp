/*
 * Tests the HTTP library from both sides: header and request parsing on plain objects, then the
 * server and its client over real Unix and TLS sockets. A server test usually sets options, names
 * a handler, has a RunningServer listen on a socket in a TempDir or on a free loopback port, and
 * starts its thread. It then talks to the server through httpRequest, or through raw sockets where
 * the exact bytes, their timing or an early close matter. Handlers run on the server's threads, so
 * what they share with the test is atomic, locked or passed through a promise. Promises and
 * latches fix the order of events, and waits carry a bound so that a broken server fails a test
 * instead of hanging it.
 */
#include "common/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "support/tls_identity.h"

namespace common {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Many connections at once need more descriptors than a default soft limit.
[[maybe_unused]] const bool kFileLimitRaised = [] {
  // Runs while static objects are initialised, before main and so before any test opens a socket.
  // A failure is ignored, and the tests then run under the limit they were given.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // The value carries nothing; it gives the lambda something to initialise, which is what makes it
  // run at load time.
  return true;
}();

// A private directory per object, removed with its contents when the object goes. Paths handed out
// by file() and write() are good just as long as the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and not a literal. After the call tmpl holds the real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zund-http-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is on disk before the path is returned.
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A server serving on its own thread; closed and joined at the end.
class RunningServer {
 public:
  // Does not listen or serve yet. A test first calls a listen method on `server`, then start().
  explicit RunningServer(HttpHandler handler, HttpServerOptions options = {})
      : server(std::move(handler), std::move(options)) {}
  // close() has to come before join(): serve() runs until the server is told to stop, so joining
  // first would wait on a thread nobody has asked to end.
  ~RunningServer() {
    server.close();
    join();
  }
  // Tests connect as soon as this returns, without waiting for serve(), so they rely on the
  // earlier listen call having made the socket already.
  void start() {
    thread_ = std::thread([this] {
      try {
        server.serve();
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole process, so its text is
        // kept for serveError() instead.
        std::lock_guard lock(mu_);
        serveError_ = e.what();
      }
    });
  }
  // May be called twice: a test joins by hand to see how serve() ended, and the destructor joins
  // again. After the first join the thread is no longer joinable and the second call does nothing.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string serveError() {
    std::lock_guard lock(mu_);
    return serveError_;
  }

  HttpServer server;

 private:
  std::thread thread_;
  std::mutex mu_;
  std::string serveError_;
};

// ---- raw sockets, for what a well-behaved client would never do ----

int connectUnix(const std::string& path) {
  // Returns a connected descriptor the caller must close, or -1 with errno telling why connect
  // failed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed structure supplies the
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, and the test with a thousand connections prints it, so the
    // value from connect is put back.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Connects to the loopback address; the caller closes the descriptor. It returns -1 when the
// connection is refused.
int connectTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection to 127.0.0.1 from another loopback address.
int connectTcpFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would kill the test program. One send may take just part of the data, hence the loop over
    // what is left.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits (at most 10 s, so a broken server cannot hang the test) for data.
bool readable(int fd, std::chrono::milliseconds limit = 10s) {
  // poll also reports a hangup or an error as an event, so a closed connection counts as readable
  // and the recv that follows returns at once with 0 or -1. A false result means the limit passed
  // or poll itself failed.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Everything until the peer closes.
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  // Ends on EOF, on a receive error, or after 10 s without data; the result looks the same in the
  // three cases.
  while (readable(fd)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One response framed by Content-Length; what arrived when the connection
// ended first. Bytes of a following response wait in `pending`.
std::string readResponse(int fd, std::string& pending, bool head = false) {
  // Starts from what an earlier call read too far, so pipelined responses are split correctly even
  // when one recv delivers several of them. Pass the same `pending` for each response of a
  // connection.
  std::string out = std::move(pending);
  pending.clear();
  char buf[65536];
  while (true) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      auto cl = out.find("Content-Length: ");
      // The header must lie before the blank line, or the same words in a body would be taken for
      // it. A HEAD response announces a length but sends no body, so with `head` set the length
      // stays 0. It also stays 0 without the header, which is why an interim 100 Continue comes
      // back as a response of its own.
      if (cl != std::string::npos && cl < end && !head) length = std::stoul(out.substr(cl + 16));
      // For "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" the header starts at 17, its digits at
      // 17 + 16 = 33 and the blank line at 34. The response therefore takes 34 + 4 + 5 = 43 bytes,
      // and byte 43 on belongs to the next one.
      size_t want = end + 4 + length;
      if (out.size() >= want) {
        pending = out.substr(want);
        out.resize(want);
        return out;
      }
    }
    // After 10 s of silence the incomplete text is returned; the caller's comparison then fails
    // and shows what did arrive.
    if (!readable(fd)) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// For a connection from which one response is wanted: bytes beyond it are dropped with the local
// `pending`. Tests that pipeline use the other overload.
std::string readResponse(int fd, bool head = false) {
  std::string pending;
  return readResponse(fd, pending, head);
}

// True once the peer has closed the connection (EOF or reset).
bool closedByPeer(int fd) {
  // Reads and discards data still on its way, since a close shows just after the last byte. If the
  // peer stays silent for 10 s with the connection open, the answer is false.
  char buf[4096];
  while (readable(fd)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Gives an empty string both for an empty body and for a response whose headers never ended, so
// tests that expect no body check the status line as well.
std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

HttpResponse textResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

HttpClientOptions unixClient(const std::string& path) {
  HttpClientOptions o;
  o.unixSocket = path;
  o.requestTimeout = 10s;
  return o;
}

HttpRequest getRequest(std::string target) {
  HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  return r;
}

// A TLS identity written to cert.pem and key.pem of a temporary directory.
struct IdentityFiles {
  explicit IdentityFiles(const std::vector<std::string>& dns = {"localhost"},
                         const std::vector<std::string>& ips = {"127.0.0.1"}) {
    // The names go into the certificate, which the client tests later match against the host they
    // connect to. The defaults cover both spellings of the local machine.
    auto id = testsupport::makeSelfSignedIdentity(dns, ips);
    cert = dir.write("cert.pem", id.certPem);
    key = dir.write("key.pem", id.keyPem);
  }
  TempDir dir;
  std::string cert;
  std::string key;
};

// With an empty `pinned` no certificate is pinned, and the client judges the chain and the host
// name instead; the test without a pin depends on that.
HttpClientOptions tlsClient(uint16_t port, const std::string& pinned) {
  HttpClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.pinnedCertificateFile = pinned;
  o.requestTimeout = 10s;
  return o;
}

// ---------------------------------------------------------------------------

TEST(HttpHeaders, NamesCompareCaseInsensitivelyAndSetReplacesEveryField) {
  HttpHeaders h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.add("X-One", "1");
  // With several fields of one name, get() gives the first one added and values() gives them in
  // the order they were added.
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Both cookies go although they were added in two other spellings; a set() that matched the
  // exact text would leave three values behind.
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.remove("x-one");
  EXPECT_FALSE(h.has("X-One"));
  EXPECT_EQ(h.get("Missing"), std::nullopt);
}

TEST(HttpHeaders, RefusesFieldsThatWouldSplitTheMessage) {
  struct Case {
    std::string name, value;
  };
  // The value with a NUL is built with an explicit length, 3 + 1 + 4 = 8, because a string made
  // from the bare literal would stop at the NUL and test nothing.
  for (const auto& c : std::vector<Case>{{"X-A", "one\r\nSet-Cookie: evil=1"},
                                         {"X-A", "line\nbreak"},
                                         {"X-A", std::string("nul\0byte", 8)},
                                         {"Bad Name", "v"},
                                         {"Bad:Name", "v"},
                                         {"", "v"}}) {
    HttpHeaders h;
    try {
      h.add(c.name, c.value);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const Error& e) {
      EXPECT_TRUE(codeIs(e, kHttpHeaderInvalid));
    }
    // set() must apply the same checks as add(), and the object has to be unchanged after either
    // refusal.
    EXPECT_THROW(h.set(c.name, c.value), Error);
    EXPECT_TRUE(h.empty());
  }
}

TEST(HttpRequest, PathAndQueryAreDecoded) {
  struct Case {
    std::string target, path, query, token;
    std::optional<std::string> value;
  };
  // The table fixes the finer points: "+" becomes a space in a query value, the first value that
  // decodes wins so "%zz" is passed over for "ok", a name without "=" has an empty value and not
  // none, ";" does not separate fields, and an absolute target loses its scheme and host.
  for (const auto& c : std::vector<Case>{
           {"/api/backup/download?token=abc_-1", "/api/backup/download", "token=abc_-1", "token", "abc_-1"},
           {"/a%20b/c%2Fd", "/a b/c/d", "", "token", std::nullopt},
           {"/x?a=1&token=two+words%21&token=second", "/x", "a=1&token=two+words%21&token=second", "token",
            "two words!"},
           {"/x?token", "/x", "token", "token", ""},
           {"/x?token=%zz&token=ok", "/x", "token=%zz&token=ok", "token", "ok"},
           {"/x?a;token=1", "/x", "a;token=1", "token", std::nullopt},
           {"http://runtime/operation?q=1", "/operation", "q=1", "q", "1"},
           {"*", "*", "", "q", std::nullopt},
       }) {
    HttpRequest r;
    r.target = c.target;
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.rawQuery(), c.query) << c.target;
    EXPECT_EQ(r.queryValue(c.token), c.value) << c.target;
  }
  // %4a is J and %4B is K, so hex digits of either case work; the flag makes "+" a space. A
  // cut-off escape or a digit that is not hex gives no result, not partly decoded text.
  EXPECT_EQ(percentDecode("%4a%4B+", true), "JK ");
  EXPECT_EQ(percentDecode("%4", false), std::nullopt);
  EXPECT_EQ(percentDecode("%g0", false), std::nullopt);
}

TEST(HttpRequest, ReadAllStopsOneByteBeyondTheLimit) {
  for (size_t size : {0, 10, 11, 100000}) {
    HttpRequest r;
    r.body = std::string(size, 'x');
    // A body of exactly the limit is allowed: 10 bytes pass with readAll(10), 11 are refused.
    if (size <= 10) {
      EXPECT_EQ(r.readAll(10).size(), size);
    } else {
      try {
        r.readAll(10);
        ADD_FAILURE() << size;
      } catch (const Error& e) {
        EXPECT_TRUE(codeIs(e, kHttpBodyTooLarge));
      }
    }
  }
}

// ---- server and client over real sockets ----

enum class Transport { kUnixSocket, kTls };

// Runs each TEST_P once per transport. A test keeps its RunningServer as a local variable, so the
// server has stopped before the fixture removes the socket directory and the certificate files it
// uses.
class HttpTransport : public ::testing::TestWithParam<Transport> {
 protected:
  // Starts the server on the transport of the test; returns client options for it.
  HttpClientOptions start(RunningServer& s) {
    if (GetParam() == Transport::kUnixSocket) {
      s.server.listenUnixPath(dir_.file("api.sock"));
      s.start();
      return unixClient(dir_.file("api.sock"));
    }
    // Port 0 makes the system pick a free port, so parallel runs do not collide. The port is kept
    // for rawConnect(), which therefore works only after start().
    port_ = s.server.listenTls("127.0.0.1:0", identity_.cert, identity_.key);
    s.start();
    return tlsClient(port_, identity_.cert);
  }
  // A plain connection for the idle-connection test (no TLS handshake).
  int rawConnect() {
    return GetParam() == Transport::kUnixSocket ? connectUnix(dir_.file("api.sock")) : connectTcp(port_);
  }

  TempDir dir_;
  IdentityFiles identity_;
  uint16_t port_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Both, HttpTransport, ::testing::Values(Transport::kUnixSocket, Transport::kTls),
                         [](const auto& info) {
                           // These names end up in the test identifiers, where GoogleTest allows
                           // alphanumeric characters and requires that each name be unique.
                           return info.param == Transport::kUnixSocket ? "Unix" : "Tls";
                         });

TEST_P(HttpTransport, RequestAndResponseTravelWhole) {
  // The handler copies what it saw into the response, so the client side can check both directions
  // with one request. A "-" marks a value that was absent, which an empty string would not tell
  // apart.
  RunningServer s([](HttpRequest& req) {
    HttpResponse r;
    r.status = 201;
    r.headers.add("Set-Cookie", "a=1");
    r.headers.add("Set-Cookie", "b=2");
    r.headers.set("X-Method", req.method);
    r.headers.set("X-Path", req.path());
    r.headers.set("X-Token", req.queryValue("token").value_or("-"));
    r.headers.set("X-Custom", req.headers.get("x-custom").value_or("-"));
    r.headers.set("X-Tls", req.tls ? "yes" : "no");
    r.headers.set("X-Peer", req.peer ? std::to_string(req.peer->uid) + "/" + std::to_string(req.peer->pid)
                                     : req.remoteAddr);
    r.body = "got:" + req.readAll(1 << 20);
    return r;
  });
  auto client = start(s);

  HttpRequest req;
  req.method = "POST";
  req.target = "/some%20path?token=t1";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Custom", "value 1");
  // 300,003 bytes are more than one socket read usually delivers, so the body has to be put
  // together from pieces. The "end" shows that its tail was not lost.
  req.body = std::string(300000, 'b') + "end";
  auto res = httpRequest(Context::background(), client, req);

  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "got:" + req.body);
  EXPECT_EQ(res.headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(res.headers.get("X-Method"), "POST");
  EXPECT_EQ(res.headers.get("X-Path"), "/some path");
  EXPECT_EQ(res.headers.get("X-Token"), "t1");
  EXPECT_EQ(res.headers.get("X-Custom"), "value 1");
  EXPECT_TRUE(res.headers.has("Date"));
  if (GetParam() == Transport::kUnixSocket) {
    EXPECT_EQ(res.headers.get("X-Tls"), "no");
    // Client and server live in the same process, so the credentials of the peer are the test's
    // own user and process id.
    EXPECT_EQ(res.headers.get("X-Peer"), std::to_string(geteuid()) + "/" + std::to_string(getpid()));
  } else {
    EXPECT_EQ(res.headers.get("X-Tls"), "yes");
    // The client's port is chosen by the system, so just the address part can be compared.
    EXPECT_THAT(res.headers.get("X-Peer").value_or(""), StartsWith("127.0.0.1:"));
  }
}

// One shared body answers many requests at once: each gets it whole, with
// its length, and the text itself is never moved out or changed.
TEST_P(HttpTransport, ASharedBodyReachesEveryCallerWhole) {
  auto shared = std::make_shared<const std::string>(std::string(700000, 's') + "end");
  RunningServer s([&](HttpRequest& req) {
    HttpResponse r;
    r.headers.set("Content-Type", "application/json");
    r.body = "not sent";
    // Both bodies are set on purpose: where a shared body is present it must win over `body`, and
    // "/own" shows that `body` is sent without one.
    if (req.path() != "/own") r.sharedBody = shared;
    return r;
  });
  auto client = start(s);
  auto ask = [&](const std::string& target) {
    HttpRequest req;
    req.method = "GET";
    req.target = target;
    return httpRequest(Context::background(), client, req);
  };

  std::vector<std::future<HttpResponse>> calls;
  // std::launch::async gives each call its own thread. Under the default policy the calls might be
  // deferred and run one after another in get(), and the shared text would never be read at the
  // same time.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return ask("/shared"); }));
  for (auto& call : calls) {
    const HttpResponse res = call.get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(shared->size()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 700 kB each.
    EXPECT_TRUE(res.body == *shared) << res.body.size() << " bytes";
  }
  EXPECT_EQ(ask("/own").body, "not sent") << "a response without a shared body sends its own";
  EXPECT_EQ(shared->size(), 700003u);
  EXPECT_TRUE(shared->ends_with("end"));
}

TEST_P(HttpTransport, ManyIdleAndHalfSentConnectionsDoNotStopNewRequests) {
  HttpServerOptions opts;
  opts.readHeaderTimeout = 60s;
  opts.idleTimeout = 60s;
  std::atomic<int> served{0};
  RunningServer s(
      [&](HttpRequest&) {
        ++served;
        return textResponse(200, "alive");
      },
      opts);
  auto client = start(s);
  // A server held up by the idle connections answers only once their 60 s
  // run out; anything sooner, however loaded the machine, is a pass.
  client.requestTimeout = 50s;

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = rawConnect();
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    // On the Unix socket the even half, 500 connections, leave a header without its closing blank
    // line; the others send nothing. Over TLS the connections stay before the handshake.
    if (GetParam() == Transport::kUnixSocket && i % 2 == 0) sendAll(fd, "POST /slow HTTP/1.1\r\nHost: x\r\n");
    idle.push_back(fd);
  }
  auto res = httpRequest(Context::background(), client, getRequest("/"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "alive");
  // Counts just the complete request, so no half-sent header was handed to the handler.
  EXPECT_EQ(served.load(), 1);
  for (int fd : idle) ::close(fd);
}

TEST_P(HttpTransport, ClientGoingAwayCancelsTheRequestContext) {
  std::promise<void> started;
  std::promise<std::string> ended;
  RunningServer s([&](HttpRequest& req) {
    started.set_value();
    // sleepFor returns false when the context ends before the time is up, and the context's error
    // then says why.
    bool slept = req.context.sleepFor(30s);
    ended.set_value(slept ? "slept" : req.context.err()->text());
    return textResponse(200, "late");
  });
  auto client = start(s);

  Context ctx = Context::background().withCancel();
  // The cancelled request is expected to throw. The error is swallowed here because it would
  // otherwise leave the thread and end the process.
  std::thread caller([&] {
    try {
      httpRequest(ctx, client, getRequest("/wait"));
    } catch (const Error&) {
    }
  });
  // Cancelling before the handler runs could stop the request on the client's side, and then
  // `ended` would never be set.
  started.get_future().wait();
  ctx.cancel();  // the client closes its connection
  auto result = ended.get_future();
  // The 10 s are shorter than the handler's sleep of 30 s, so a ready result means the sleep was
  // cut short.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), kContextCanceled);
  caller.join();
}

TEST(HttpServer, KeepAliveHeadAndConnectionClose) {
  TempDir dir;
  RunningServer s(
      [](HttpRequest& req) { return textResponse(200, "body of " + req.path() + req.readAll(100)); });
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();

  int fd = connectUnix(dir.file("s.sock"));
  ASSERT_GE(fd, 0);
  // Carries surplus bytes from one response to the next for as long as this connection is read.
  std::string pending;
  sendAll(fd, "GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(fd, pending)), "body of /one");
  // Pipelined: both answered in order on the same connection.
  sendAll(fd, "GET /two HTTP/1.1\r\nHost: x\r\n\r\nHEAD /three HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(readResponse(fd, pending)), "body of /two");
  // Must be read as a HEAD response: it announces "body of /three", 8 + 6 = 14 bytes, but brings
  // none. Without the flag the reader would wait for 14 bytes that never come, or take them from
  // the next response.
  auto head = readResponse(fd, pending, true);
  EXPECT_EQ(pending, "");
  // A pipelined request whose body is still on its way.
  sendAll(fd,
          "GET /four HTTP/1.1\r\nHost: x\r\n\r\nPOST /five HTTP/1.1\r\nHost: x\r\n"
          "Content-Length: 5\r\n\r\n+b");
  EXPECT_EQ(bodyOf(readResponse(fd, pending)), "body of /four");
  // Of the five announced bytes, "+b" came along with the headers and "ody" follows here. The
  // server must answer /four without waiting for these and still keep the two bytes it has already
  // read for /five.
  sendAll(fd, "ody");
  EXPECT_EQ(bodyOf(readResponse(fd, pending)), "body of /five+body");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Length: 14\r\n"));
  EXPECT_EQ(bodyOf(head), "");
  sendAll(fd, "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto last = readToEnd(fd);  // ends because the server closes
  EXPECT_THAT(last, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(bodyOf(last), "body of /last");
  ::close(fd);
}

TEST(HttpServer, MalformedAndOversizedRequestsAreRefusedBeforeTheHandler) {
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
  };
  // The two sizes lie on either side of the default header limit, so the table shows a refusal
  // above it and a normal answer below it.
  std::string big(17000, 'a');
  std::string fits(15000, 'a');
  std::vector<Case> cases = {
      {"headers over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"many small headers over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\n" +
           [] {
             // A field here takes 9 to 12 bytes, 22,890 bytes together. None is large alone, so
             // the limit has to count the sum of the headers.
             std::string h;
             for (int i = 0; i < 2000; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"headers within the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + fits + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage", "\x16\x03\x01 not http\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"length and chunked together",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  TempDir dir;
  std::atomic<int> calls{0};
  RunningServer s([&](HttpRequest&) {
    ++calls;
    return textResponse(200, "ok");
  });
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  int expectedCalls = 0;
  for (const auto& c : cases) {
    int fd = connectUnix(dir.file("s.sock"));
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    auto res = readResponse(fd);
    EXPECT_THAT(res, StartsWith(c.statusLine)) << c.name;
    // A refused request must also close the connection, because after a framing error nobody can
    // tell where a next request would begin. The expected number of handler calls follows from the
    // table, so a new 200 case needs no other change.
    if (c.statusLine.find(" 200 ") != std::string::npos) {
      ++expectedCalls;
    } else {
      EXPECT_THAT(res, HasSubstr("Connection: close")) << c.name;
      EXPECT_TRUE(closedByPeer(fd)) << c.name;
    }
    ::close(fd);
  }
  EXPECT_EQ(calls.load(), expectedCalls);
}

TEST(HttpServer, BodyLimitsAreEnforcedWhileReading) {
  struct Case {
    std::string name;
    size_t size;
    size_t handlerLimit;
    bool chunked;
    bool expectContinue;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"at the server's limit", 1000, 5000, false, false, "read 1000"},
      {"over the server's limit", 1001, 5000, false, false, "too large"},
      {"chunked over the server's limit", 1001, 5000, true, false, "too large"},
      {"chunked within it", 999, 5000, true, false, "read 999"},
      {"at the handler's limit", 10, 10, false, false, "read 10"},
      {"over the handler's limit", 11, 10, false, false, "too large"},
      {"after 100-continue", 500, 5000, false, true, "read 500"},
  };
  HttpServerOptions opts;
  // The server's own limit holds beside the one the handler passes to readAll through X-Limit, and
  // the smaller decides: 1,001 bytes fail although the handler allows 5,000, and 11 bytes fail at
  // a handler limit of 10.
  opts.maxBodyBytes = 1000;
  TempDir dir;
  RunningServer s(
      [](HttpRequest& req) {
        try {
          auto body = req.readAll(std::stoul(req.headers.get("X-Limit").value()));
          return textResponse(200, "read " + std::to_string(body.size()));
        } catch (const Error& e) {
          return textResponse(413, codeIs(e, kHttpBodyTooLarge) ? "too large" : e.what());
        }
      },
      opts);
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  for (const auto& c : cases) {
    int fd = connectUnix(dir.file("s.sock"));
    ASSERT_GE(fd, 0);
    std::string head =
        "POST /upload HTTP/1.1\r\nHost: x\r\nX-Limit: " + std::to_string(c.handlerLimit) + "\r\n";
    std::string body(c.size, 'z');
    if (c.chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      std::string chunks;
      // Chunk sizes are written in hex. A body of 1,001 bytes becomes ten chunks marked "64",
      // which is 100, and one marked "1"; 999 bytes become nine of "64" and one of "63". The total
      // must be counted over the chunks, as no length is announced.
      for (size_t i = 0; i < body.size(); i += 100) {
        auto piece = body.substr(i, 100);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunks += size + piece + "\r\n";
      }
      body = chunks + "0\r\n\r\n";
    } else {
      head += "Content-Length: " + std::to_string(c.size) + "\r\n";
      if (c.expectContinue) head += "Expect: 100-continue\r\n";
      head += "\r\n";
    }
    sendAll(fd, head);
    // The interim response has to be read before the body is sent. Left in the socket, it would be
    // taken for the final answer, since it has no Content-Length and so looks complete.
    if (c.expectContinue) {
      ASSERT_TRUE(readable(fd)) << c.name;
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // std::max turns a failed recv, -1, into an empty string; cast directly to size_t it would
      // become a huge length.
      EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))),
                "HTTP/1.1 100 Continue\r\n\r\n");
    }
    sendAll(fd, body);
    EXPECT_EQ(bodyOf(readResponse(fd)), c.expected) << c.name;
    ::close(fd);
  }
}

TEST(HttpServer, SlowClientsAreCutAtTheirTimeouts) {
  struct Case {
    std::string name;
    std::string start;    // sent at once
    std::string trickle;  // then one piece every 20 ms, about 10 s in all
  };
  std::vector<Case> cases = {
      {"headers sent slowly", "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n"},
      {"nothing sent", "", ""},
      {"body sent slowly", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "z"},
      {"idle after a response", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
  };
  // Each limit has its own case: the header timeout for slow or absent headers, the read timeout
  // for the trickling body, and the idle timeout for the connection that has had its answer. All
  // are far below the 10 s the client keeps trying.
  HttpServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  opts.readTimeout = 400ms;
  opts.idleTimeout = 200ms;
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> seen;
  RunningServer s(
      [&](HttpRequest& req) {
        std::string what = req.method;
        try {
          req.readAll(1 << 20);
        } catch (const Error& e) {
          what += " " + std::string(e.what());
        }
        std::lock_guard lock(mu);
        seen.push_back(what);
        return textResponse(200, "ok");
      },
      opts);
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  for (const auto& c : cases) {
    int fd = connectUnix(dir.file("s.sock"));
    ASSERT_GE(fd, 0);
    sendAll(fd, c.start);
    bool cut = false;
    // 500 rounds of 20 ms make about 10 s. The poll both paces the trickle and notices the close.
    // Received data, such as the one complete response, does not count as a cut; a failed send, an
    // EOF or a receive error does.
    for (int i = 0; i < 500 && !cut; ++i) {
      if (!c.trickle.empty() && !sendAll(fd, c.trickle)) cut = true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) cut = true;
      }
    }
    EXPECT_TRUE(cut) << c.name;
    ::close(fd);
  }
  // The slow body never reached a handler: only the complete GET did.
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ::testing::ElementsAre("GET"));
}

TEST(HttpServer, HandlerFailuresBecomeInternalErrors) {
  TempDir dir;
  RunningServer s([](HttpRequest& req) -> HttpResponse {
    if (req.path() == "/throw") throw Error("SECRET_DETAIL");
    if (req.path() == "/status") return textResponse(42, "odd");
    HttpResponse r;
    r.headers.set("X-Bad", "a\r\nInjected: 1");  // throws
    return r;
  });
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  // Three ways to fail: the handler throws, it returns a status that is not a three-digit code, or
  // building its response throws. The fixed body expected below also shows that the exception's
  // text stays off the wire.
  for (std::string path : {"/throw", "/status", "/header"}) {
    auto res = httpRequest(Context::background(), unixClient(dir.file("s.sock")), getRequest(path));
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(res.body, "500 Internal Server Error") << path;
    EXPECT_FALSE(res.headers.has("Injected"));
  }
}

TEST(HttpServer, GracefulShutdownLetsARunningRequestFinish) {
  TempDir dir;
  std::promise<void> started;
  std::promise<void> release;
  // The handler waits on this shared future, so the request stays in progress until the test
  // decides to release it.
  auto released = release.get_future().share();
  RunningServer s([&](HttpRequest& req) {
    // Has to return before set_value: a promise can be set once, and this request is sent before
    // the slow one that reports its start.
    if (req.path() == "/quick") return textResponse(200, "quick");
    started.set_value();
    released.wait();
    return textResponse(200, "finished");
  });
  std::string sock = dir.file("s.sock");
  s.server.listenUnixPath(sock);
  s.start();

  // A keep-alive connection that has had its answer and sits idle.
  int idle = connectUnix(sock);
  ASSERT_GE(idle, 0);
  sendAll(idle, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(bodyOf(readResponse(idle)), "quick");

  auto inFlight = std::async(std::launch::async, [&] {
    return httpRequest(Context::background(), unixClient(sock), getRequest("/slow"));
  });
  started.get_future().wait();

  // shutdown() blocks until the running request is done or its 10 s are over, so it gets its own
  // thread and the test can look at the server meanwhile.
  auto stopped =
      std::async(std::launch::async, [&] { s.server.shutdown(Context::background().withTimeout(10s)); });
  // The idle connection must go at once, while the slow request is still held in its handler.
  EXPECT_TRUE(closedByPeer(idle));
  ::close(idle);
  // No new connections once shutting down.
  int late = -1;
  // The listening socket may take a moment to go away, and until then a connection can still
  // succeed. The loop allows for that for about 1 s.
  for (int i = 0; i < 100; ++i) {
    late = connectUnix(sock);
    if (late < 0) break;
    ::close(late);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(late, 0);
  // Still waiting after 50 ms shows that shutdown respects the request in progress. It can end
  // just after release is set below.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);

  release.set_value();
  auto res = inFlight.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "finished");
  EXPECT_NO_THROW(stopped.get());
  // Joining first makes sure serve() has returned, so an error it might have thrown is already
  // stored when it is read.
  s.join();
  EXPECT_EQ(s.serveError(), "");
}

TEST(HttpServer, ShutdownPastItsGraceClosesTheRestAndSaysSo) {
  TempDir dir;
  std::promise<void> started;
  std::promise<bool> cancelled;
  RunningServer s([&](HttpRequest& req) {
    started.set_value();
    // sleepFor gives false when the context was cancelled, so the promise carries true in the
    // expected case.
    cancelled.set_value(!req.context.sleepFor(30s));
    return textResponse(200, "late");
  });
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  auto caller = std::async(std::launch::async, [&]() -> std::string {
    try {
      return httpRequest(Context::background(), unixClient(dir.file("s.sock")), getRequest("/")).body;
    } catch (const Error& e) {
      return e.what();
    }
  });
  started.get_future().wait();
  try {
    // The handler would sleep for 30 s, far past the 200 ms of grace. shutdown has to cancel it,
    // close its connection and report the deadline by throwing.
    s.server.shutdown(Context::background().withTimeout(200ms));
    ADD_FAILURE() << "shutdown did not report the grace running out";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kDeadlineExceeded);
  }
  auto wasCancelled = cancelled.get_future();
  ASSERT_EQ(wasCancelled.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wasCancelled.get());
  // The client sees its connection close without an answer, which is a failed request and not a
  // timeout of its own.
  EXPECT_THAT(caller.get(), StartsWith(kHttpRequestFailed));
  s.join();
}

TEST(HttpServer, PeerCredentialsHookClosesConnectionsOfOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // mkdtemp creates the directory for its owner alone. Its mode and later that of the socket are
  // widened, or the child under uid 65534 could not reach the socket and the hook would never be
  // asked.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::mutex mu;
  std::vector<HttpPeerCredentials> asked;
  HttpServerOptions opts;
  // Runs on the server's side, hence the lock. It notes each peer before deciding, so the test can
  // check that the hook saw the refused one too.
  opts.acceptUnixPeer = [&](const HttpPeerCredentials& peer) {
    std::lock_guard lock(mu);
    asked.push_back(peer);
    return peer.uid == 0;
  };
  std::atomic<int> calls{0};
  RunningServer s(
      [&](HttpRequest& req) {
        ++calls;
        return textResponse(200, "uid " + std::to_string(req.peer ? req.peer->uid : -1));
      },
      opts);
  std::string sock = dir.file("s.sock");
  s.server.listenUnixPath(sock);
  ::chmod(sock.c_str(), 0777);
  s.start();

  // Everything the child needs is prepared before fork: it only makes system calls.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  pid_t child = fork();
  if (child == 0) {
    // The order matters: after setuid the process no longer has the right to change its groups.
    // The exit codes name the step that failed: 10 dropping rights, 11 connecting, 12 no event in
    // 10 s, 13 an answer where a close was expected.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) _exit(12);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    _exit(n <= 0 ? 0 : 13);  // 0: closed without an answer
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto res = httpRequest(Context::background(), unixClient(sock), getRequest("/"));
  EXPECT_EQ(res.body, "uid 0");
  // One call, for root's request; the refused connection never got as far as the handler.
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard lock(mu);
  // The hook ran once per connection, in the order they were made, with the process id of each
  // peer.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].uid, 65534u);
  EXPECT_EQ(asked[0].gid, 65534u);
  EXPECT_EQ(asked[0].pid, child);
  EXPECT_EQ(asked[1].uid, 0u);
  EXPECT_EQ(asked[1].pid, getpid());
}

TEST(HttpServer, ListenFailuresAreReported) {
  TempDir dir;
  IdentityFiles id;
  // Holds a port by listening without ever serving, which is enough to make that address taken for
  // the table below.
  HttpServer occupied([](HttpRequest&) { return HttpResponse{}; });
  uint16_t port = occupied.listenTls("127.0.0.1:0", id.cert, id.key);
  struct Case {
    std::string name, address, cert, key;
  };
  // The address cases cover a missing port, an empty one, one above 65535, and an IPv6 address
  // without brackets, whose own colons leave unclear where a port would begin.
  std::vector<Case> cases = {
      {"missing certificate", "127.0.0.1:0", dir.file("none.crt"), id.key},
      {"missing key", "127.0.0.1:0", id.cert, dir.file("none.key")},
      {"key of another certificate", "127.0.0.1:0", id.cert, IdentityFiles().key},
      {"not a certificate", "127.0.0.1:0", dir.write("junk.pem", "junk"), id.key},
      {"address in use", "127.0.0.1:" + std::to_string(port), id.cert, id.key},
      {"no port", "127.0.0.1", id.cert, id.key},
      {"bad port", "127.0.0.1:70000", id.cert, id.key},
      {"bare IPv6 address", "::1", id.cert, id.key},
      {"empty port", "127.0.0.1:", id.cert, id.key},
  };
  for (const auto& c : cases) {
    HttpServer server([](HttpRequest&) { return HttpResponse{}; });
    EXPECT_THROW(server.listenTls(c.address, c.cert, c.key), Error) << c.name;
  }
  HttpServer server([](HttpRequest&) { return HttpResponse{}; });
  // That this call throws is already checked by the first case above. Here the error itself
  // counts: it must be recognisable as a missing file and name that file.
  try {
    server.listenTls("127.0.0.1:0", dir.file("none.crt"), id.key);
  } catch (const Error& e) {
    EXPECT_TRUE(isNotExist(e));
    EXPECT_THAT(e.what(), HasSubstr("none.crt"));
  }
  try {
    server.listenUnixPath(dir.file("no/such/dir/s.sock"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(isNotExist(e));
  }
  // A socket that is not in the listening state must be refused at the call, not later when
  // serving begins.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // never listening
  EXPECT_THROW(server.listenUnix(fd), Error);
}

TEST(HttpServer, ServesAnAlreadyListeningSocket) {
  TempDir dir;
  std::string path = dir.file("given.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The caller has done both bind and listen, which is the state listenUnix expects of a
  // descriptor it is given.
  ASSERT_EQ(::listen(fd, 16), 0);
  RunningServer s([](HttpRequest&) { return textResponse(200, "from fd"); });
  s.server.listenUnix(fd);
  s.start();
  EXPECT_EQ(httpRequest(Context::background(), unixClient(path), getRequest("/")).body, "from fd");
}

TEST(HttpServer, ListensOnEveryAddressWithoutAHost) {
  IdentityFiles id;
  RunningServer s([](HttpRequest& req) { return textResponse(200, req.remoteAddr); });
  // An empty host before the colon stands for every address, while a text without a colon is an
  // error, as the failure table shows. Port 0 asks for a free one.
  uint16_t port = s.server.listenTls(":0", id.cert, id.key);
  s.start();
  // An IPv4 peer of the dual-stack socket shows as IPv4.
  auto res = httpRequest(Context::background(), tlsClient(port, id.cert), getRequest("/"));
  EXPECT_THAT(res.body, StartsWith("127.0.0.1:"));
}

// ---- client ----

TEST(HttpClient, ReplyBodyCap) {
  TempDir dir;
  // The path tells the handler how long its reply should be: "/5" gives five bytes.
  RunningServer s(
      [](HttpRequest& req) { return textResponse(200, std::string(std::stoul(req.path().substr(1)), 'r')); });
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  struct Case {
    size_t size;
    bool truncate;
    std::optional<size_t> got;  // nothing: kHttpReplyTooLarge
  };
  // The cap is 4,194,304 bytes. A reply of exactly that size passes and one byte more is refused.
  // With truncateReply set, a reply of 5,242,880 bytes comes back cut to the cap without an error.
  const size_t cap = 4 << 20;
  for (const auto& c : std::vector<Case>{{cap, false, cap},
                                         {cap + 1, false, std::nullopt},
                                         {5 << 20, false, std::nullopt},
                                         {5 << 20, true, cap},
                                         {0, false, 0}}) {
    auto opts = unixClient(dir.file("s.sock"));
    opts.maxReplyBytes = cap;
    opts.truncateReply = c.truncate;
    try {
      auto res = httpRequest(Context::background(), opts, getRequest("/" + std::to_string(c.size)));
      // Reached when the request succeeded, so a case that expects a refusal fails here; the catch
      // below makes the opposite check.
      ASSERT_TRUE(c.got.has_value()) << c.size;
      EXPECT_EQ(res.body.size(), *c.got);
    } catch (const Error& e) {
      EXPECT_FALSE(c.got.has_value()) << c.size << ": " << e.what();
      EXPECT_TRUE(codeIs(e, kHttpReplyTooLarge)) << e.what();
    }
  }
}

TEST(HttpClient, AcceptsOnlyThePinnedCertificate) {
  IdentityFiles served;
  IdentityFiles other;
  std::atomic<int> calls{0};
  RunningServer s([&](HttpRequest&) {
    ++calls;
    return textResponse(200, "pinned");
  });
  uint16_t port = s.server.listenTls("127.0.0.1:0", served.cert, served.key);
  s.start();

  EXPECT_EQ(httpRequest(Context::background(), tlsClient(port, served.cert), getRequest("/")).body, "pinned");
  // The pin is read without following a link, and only from a small regular file.
  const std::string linked = served.dir.file("linked.pem");
  std::filesystem::create_symlink(served.cert, linked);
  // The file still begins with the right certificate, followed by 64 KiB of line ends. Its content
  // would match, so the size is what gets it refused.
  const std::string oversized = served.dir.write("oversized.pem", [&] {
    std::ifstream in(served.cert, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}) + std::string(64 << 10, '\n');
  }());
  const std::string fifo = served.dir.file("fifo.pem");
  // Opening a named pipe for reading normally blocks until somebody writes. Nobody does here, so a
  // client that opened the pin in the ordinary way would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name, pin;
    const char* code;
  };
  for (const auto& c : std::vector<Case>{
           {"another certificate", other.cert, kHttpCertificateMismatch},
           {"missing pin file", served.dir.file("missing.pem"), kHttpTlsFailed},
           {"pin file without a certificate", served.key, kHttpTlsFailed},
           {"link to the right certificate", linked, kHttpTlsFailed},
           {"right certificate in an oversized file", oversized, kHttpTlsFailed},
           {"named pipe", fifo, kHttpTlsFailed},
       }) {
    try {
      httpRequest(Context::background(), tlsClient(port, c.pin), getRequest("/"));
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      // Both codes are checked because the mismatch is a kind of TLS failure: callers that look
      // just for the general code must recognise it as well.
      EXPECT_TRUE(codeIs(e, kHttpTlsFailed)) << c.name << ": " << e.what();
      EXPECT_TRUE(codeIs(e, c.code)) << c.name << ": " << e.what();
    }
  }
  // The one call belongs to the accepted pin above. The client must break off before it sends its
  // request to a server it rejected.
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpClient, VerifiesChainAndHostNameWithoutAPin) {
  IdentityFiles served({"localhost"}, {"127.0.0.1"});
  RunningServer s([](HttpRequest&) { return textResponse(200, "verified"); });
  uint16_t port = s.server.listenTls("127.0.0.1:0", served.cert, served.key);
  s.start();
  auto client = [&](const std::string& host) {
    // The empty pin switches to the ordinary check of chain and host name.
    auto o = tlsClient(port, "");
    o.host = host;
    return o;
  };
  // Not trusted: a self-signed certificate outside the trust store.
  EXPECT_THROW(httpRequest(Context::background(), client("127.0.0.1"), getRequest("/")), Error);

  // The trust store OpenSSL reads by default, for this test only.
  struct TrustStore {
    // Clears the variable however the test ends, by a failed assertion or an exception too, so
    // that later tests do not inherit this trust store.
    ~TrustStore() { ::unsetenv("SSL_CERT_FILE"); }
  } restore;
  ::setenv("SSL_CERT_FILE", served.cert.c_str(), 1);
  // The certificate names both the address and localhost, so the two requests cover the match on
  // an IP address and the match on a DNS name.
  EXPECT_EQ(httpRequest(Context::background(), client("127.0.0.1"), getRequest("/")).body, "verified");
  EXPECT_EQ(httpRequest(Context::background(), client("localhost"), getRequest("/")).body, "verified");
  // This certificate is put into the trust store itself, so the chain check passes and the name is
  // the one thing left that can make the request fail.
  IdentityFiles misnamed({"elsewhere.example"}, {});
  RunningServer s2([](HttpRequest&) { return textResponse(200, "misnamed"); });
  ::setenv("SSL_CERT_FILE", misnamed.cert.c_str(), 1);
  uint16_t port2 = s2.server.listenTls("127.0.0.1:0", misnamed.cert, misnamed.key);
  s2.start();
  auto o = client("localhost");
  o.port = port2;
  try {
    httpRequest(Context::background(), o, getRequest("/"));
    ADD_FAILURE() << "host name not checked";
  } catch (const Error& e) {
    EXPECT_TRUE(codeIs(e, kHttpTlsFailed)) << e.what();
  }
}

TEST(HttpServer, RefusesTlsBelowVersionOneTwo) {
  IdentityFiles served;
  RunningServer s([](HttpRequest&) { return textResponse(200, "ok"); });
  uint16_t port = s.server.listenTls("127.0.0.1:0", served.cert, served.key);
  s.start();
  for (int version : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Lowers the client's own security level, here and in the cipher list, as OpenSSL would
    // otherwise refuse the old versions by itself and the test would not show what the server
    // does.
    SSL_CTX_set_security_level(ctx, 0);
    // Minimum and maximum are the same, so the handshake has to use exactly this version or fail.
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    SSL* ssl = SSL_new(ctx);
    int fd = connectTcp(port);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    // The version constants grow with the version, so the comparison expects success for 1.2 and
    // 1.3 and failure for 1.0 and 1.1.
    EXPECT_EQ(ok, version >= TLS1_2_VERSION) << std::hex << version;
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately after the SSL
    // object is freed.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
}

// The suite a client negotiates with `setUp` applied to its context; empty
// when the handshake fails.
std::string negotiatedSuite(uint16_t port, const std::function<void(SSL_CTX*)>& setUp) {
  // A fresh client context does not verify the server, so the self-signed certificate is accepted
  // and the outcome depends on versions, suites and groups alone.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  setUp(ctx);
  SSL* ssl = SSL_new(ctx);
  int fd = connectTcp(port);
  SSL_set_fd(ssl, fd);
  std::string suite = SSL_connect(ssl) == 1 ? SSL_get_cipher_name(ssl) : "";
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return suite;
}

TEST(HttpServer, TheClientChoosesItsSuiteAndOnlyThreeGroupsAreOffered) {
  IdentityFiles served;
  RunningServer s([](HttpRequest&) { return textResponse(200, "ok"); });
  uint16_t port = s.server.listenTls("127.0.0.1:0", served.cert, served.key);
  s.start();
  // Returns a setup step that holds the context to one protocol version. The version is captured
  // by value because the inner lambda outlives this call.
  auto only = [](int version) {
    return [version](SSL_CTX* ctx) {
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
    };
  };
  // A client without AES instructions puts ChaCha20 first, and gets it.
  EXPECT_EQ(negotiatedSuite(port,
                            [&](SSL_CTX* ctx) {
                              only(TLS1_2_VERSION)(ctx);
                              // Sets the suites for TLS 1.2 and below. Those of TLS 1.3 are a
                              // separate list with its own call, SSL_CTX_set_ciphersuites, which
                              // the next check uses.
                              SSL_CTX_set_cipher_list(
                                  ctx, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384");
                            }),
            "ECDHE-ECDSA-CHACHA20-POLY1305");
  EXPECT_EQ(negotiatedSuite(port,
                            [&](SSL_CTX* ctx) {
                              only(TLS1_3_VERSION)(ctx);
                              SSL_CTX_set_ciphersuites(ctx,
                                                       "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
                            }),
            "TLS_CHACHA20_POLY1305_SHA256");
  // CBC and static-RSA suites are not offered.
  EXPECT_EQ(negotiatedSuite(port,
                            [&](SSL_CTX* ctx) {
                              only(TLS1_2_VERSION)(ctx);
                              SSL_CTX_set_cipher_list(ctx,
                                                      "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384");
                            }),
            "");
  struct Group {
    const char* name;
    bool offered;
  };
  // The client offers one group at a time, so the handshake succeeds exactly when the server
  // accepts that group. Three of the six are expected to work.
  for (const Group& g : {Group{"X25519", true}, Group{"P-256", true}, Group{"P-384", true},
                         Group{"X448", false}, Group{"P-521", false}, Group{"ffdhe2048", false}}) {
    // TLS 1.3: under 1.2 the groups also name the certificate's curve.
    const std::string suite = negotiatedSuite(port, [&](SSL_CTX* ctx) {
      only(TLS1_3_VERSION)(ctx);
      SSL_CTX_set1_groups_list(ctx, g.name);
    });
    EXPECT_EQ(!suite.empty(), g.offered) << g.name;
  }
}

TEST(HttpClient, TimeoutsCancellationAndDialFailures) {
  TempDir dir;
  // Connections queue in the backlog and are never answered.
  int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir.file("silent.sock");
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough for connect to succeed, so the client gets as far as sending its request
  // and then waits for an answer that never comes.
  ASSERT_EQ(::listen(silent, 16), 0);

  auto opts = unixClient(path);
  opts.requestTimeout = 200ms;
  try {
    httpRequest(Context::background(), opts, getRequest("/"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kHttpTimeout);
  }

  // Now longer than the context's 200 ms, so the context runs out first. The two limits report
  // different errors, and a caller can tell its own deadline from the client's timeout.
  opts.requestTimeout = 30s;
  try {
    httpRequest(Context::background().withTimeout(200ms), opts, getRequest("/"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kDeadlineExceeded);
  }

  Context ctx = Context::background().withCancel();
  // Cancels from another thread while the request below is blocked, which shows that cancelling
  // wakes a waiting client.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  try {
    httpRequest(ctx, opts, getRequest("/"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kContextCanceled);
  }
  canceller.join();
  EXPECT_THROW(httpRequest(ctx, opts, getRequest("/")), Error);  // already cancelled

  try {
    httpRequest(Context::background(), unixClient(dir.file("missing.sock")), getRequest("/"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(codeIs(e, kHttpDialFailed)) << e.what();
    // The error keeps the cause from the system beside the library's code, so a missing socket can
    // be told from a refused connection.
    EXPECT_TRUE(isNotExist(e)) << e.what();
    EXPECT_THAT(e.what(), HasSubstr("missing.sock"));
  }
  try {
    httpRequest(Context::background(), tlsClient(1, ""), getRequest("/"));  // nothing listens
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(codeIs(e, kHttpDialFailed)) << e.what();
    EXPECT_TRUE(errnoIs(e, ECONNREFUSED)) << e.what();
  }
  ::close(silent);
}

// A client that sends raw bytes after connecting: over the Unix socket, or
// over TLS once the handshake is done.
class RawClient {
 public:
  // Takes over the descriptor, also when the handshake fails. A null `tls` means plain bytes. A
  // bad descriptor is accepted and shows in ok(), so callers can pass the result of a connect call
  // directly.
  RawClient(int fd, SSL_CTX* tls) : fd_(fd) {
    if (fd_ < 0 || !tls) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ::close(fd_);
      // Marks the client as unusable and keeps the destructor from closing the same descriptor
      // again; the SSL object is still freed there.
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would free the same SSL object and close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data) {
    if (!ssl_) return sendAll(fd_, data);
    // SSL_write reports an error for zero bytes, so sending nothing counts as done, just as
    // sendAll treats it. The idle case of the hostile test sends such an empty text.
    return data.empty() || SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
  }
  // One response framed by Content-Length, or what came before the end.
  std::string readResponse() {
    // The qualified name is needed: inside the class the plain one finds this method, not the free
    // function.
    if (!ssl_) return common::readResponse(fd_);
    std::string out;
    // 16,384 bytes is the most plaintext one TLS record can carry, so one SSL_read takes a record
    // whole. Decrypted bytes left inside the SSL object would be invisible to the poll on the
    // socket.
    char buf[16384];
    for (;;) {
      const auto end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto cl = out.find("Content-Length: ");
        const size_t length = cl != std::string::npos && cl < end ? std::stoul(out.substr(cl + 16)) : 0;
        if (out.size() >= end + 4 + length) return out;
      }
      if (!readable(fd_)) return out;
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

TEST_P(HttpTransport, HostileConnectionsLeaveALegitimateRequestAnswered) {
  RunningServer s([](HttpRequest& req) {
    req.readAll(1 << 20);
    return textResponse(200, "alive");
  });  // the default options: 64 workers
  auto client = start(s);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(nullptr, SSL_CTX_free);
  // Stays null on the Unix socket, which makes each RawClient below send plain bytes.
  if (GetParam() == Transport::kTls) tls.reset(SSL_CTX_new(TLS_client_method()));

  const std::string post = "POST /operation HTTP/1.1\r\nHost: x\r\n";
  const std::string small = post + "Content-Length: 2\r\n\r\n{}";
  struct Attack {
    std::string name, bytes;
  };
  // Each kind leaves the server waiting or with work nobody collects. The chunked one announces
  // "10" in hex, 16 bytes, and sends three; the length cases announce 80 or 100,000 bytes and send
  // two or one. The pair of small requests is complete, but its answers are never read.
  const std::vector<Attack> attacks = {
      {"idle", ""},
      {"half a header", post},
      {"a body begun", post + "Content-Length: 100000\r\n\r\n{"},
      {"a length promising more", post + "Content-Length: 80\r\n\r\n{}"},
      {"two requests in one write", small + small},
      {"a chunked body begun", post + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc"},
  };
  // Six kinds make 600 connections on the Unix socket and 180 over TLS. Either is well above the
  // 64 workers, so a server that tied a worker to each waiting connection would have none left for
  // the real request.
  const int each = GetParam() == Transport::kUnixSocket ? 100 : 30;
  std::vector<std::unique_ptr<RawClient>> hostile;
  for (const auto& a : attacks) {
    for (int i = 0; i < each; ++i) {
      auto c = std::make_unique<RawClient>(rawConnect(), tls.get());
      ASSERT_TRUE(c->ok()) << a.name << " " << i;
      ASSERT_TRUE(c->send(a.bytes)) << a.name << " " << i;
      hostile.push_back(std::move(c));
    }
  }
  auto begin = std::chrono::steady_clock::now();
  auto res = httpRequest(Context::background(), client, getRequest("/health"));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "alive");
  // The time is recorded for the reader, not checked; the one bound on it is the client's request
  // timeout.
  RecordProperty("legitimate_request_ms", static_cast<int>(took.count()));
  std::cout << "legitimate request answered in " << took.count() << " ms beside " << hostile.size()
            << " hostile connections\n";
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  TempDir dir;
  RunningServer s([](HttpRequest& req) {
    return textResponse(200, req.method + " " + req.path() + " " + req.readAll(100));
  });
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  int fd = connectUnix(dir.file("s.sock"));
  ASSERT_GE(fd, 0);
  // The four requests go out in one write with nothing between them, so each begins right where
  // the framing of the one before ends: after one byte for /a, after the zero chunk for /b, after
  // the blank line for /c.
  sendAll(fd,
          "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n1"
          "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n22\r\n0\r\n\r\n"
          "GET /c HTTP/1.1\r\nHost: x\r\n\r\n"
          "POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\n4444");
  std::string pending;
  // The same `pending` serves the four reads, as one recv may hold several answers. The space
  // after /c is the handler's separator in front of an empty body.
  for (std::string want : {"POST /a 1", "POST /b 22", "GET /c ", "POST /d 4444"}) {
    EXPECT_EQ(bodyOf(readResponse(fd, pending)), want);
  }
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
}

TEST(HttpServer, BodyFramingOtherThanLengthOrChunkedIsRefused) {
  struct Case {
    std::string name, framing, body;
  };
  // Each body would read as a request of its own if the framing were ignored.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // In the last case the chunk says 3 but six bytes follow, so "def" stands where the line end
  // after the chunk should be. Several others hold a complete second request, which would be
  // carried out if the server misjudged where the first one ends.
  const std::vector<Case> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n", smuggled},
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\n", smuggled},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + smuggled},
      {"identity", "Transfer-Encoding: identity\r\n", smuggled},
      {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       "0\r\n\r\n" + smuggled},
      {"chunk size not hex", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"},
      {"chunk longer than said", "Transfer-Encoding: chunked\r\n", "3\r\nabcdef\r\n0\r\n\r\n"},
  };
  TempDir dir;
  std::atomic<int> handled{0};
  RunningServer s([&](HttpRequest& req) {
    ++handled;
    return textResponse(200, req.path());
  });
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  for (const auto& c : cases) {
    int fd = connectUnix(dir.file("s.sock"));
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.body);
    EXPECT_THAT(readResponse(fd), StartsWith("HTTP/1.1 400 ")) << c.name;
    EXPECT_TRUE(closedByPeer(fd)) << c.name;
    ::close(fd);
  }
  // Neither the uploads nor the requests hidden in their bodies reached the handler.
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, AbsurdBodySizesAreRefusedBeforeAnyOfTheBodyArrives) {
  struct Case {
    std::string name, head;
  };
  // Hex e8d4a51000 is 1,000,000,000,000. In the third case the chunk 3e8 is exactly the limit of
  // 1,000 bytes, and the next one announces a single byte, so 1,001 in sum is refused before that
  // byte is sent.
  const std::vector<Case> cases = {
      {"a terabyte length", "Content-Length: 1000000000000\r\n\r\n"},
      {"a terabyte chunk", "Transfer-Encoding: chunked\r\n\r\ne8d4a51000\r\n"},
      {"chunks adding up past the limit",
       "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'z') + "\r\n1\r\n"},
      {"a length past the limit with 100-continue", "Content-Length: 1001\r\nExpect: 100-continue\r\n\r\n"},
  };
  HttpServerOptions opts;
  opts.maxBodyBytes = 1000;
  TempDir dir;
  RunningServer s(
      [](HttpRequest& req) {
        try {
          // Allows more than the server's 1,000 bytes, so the refusal comes from the server's
          // limit and not from this argument.
          req.readAll(5000);
          return textResponse(200, "read");
        } catch (const Error& e) {
          return textResponse(413, codeIs(e, kHttpBodyTooLarge) ? "too large" : e.what());
        }
      },
      opts);
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  for (const auto& c : cases) {
    int fd = connectUnix(dir.file("s.sock"));
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\n" + c.head);
    // No 100 Continue, nothing awaited: the answer comes with the body unsent.
    auto response = readResponse(fd);
    // Also shows that no 100 Continue was sent: it would have come back as the first response and
    // failed this check.
    EXPECT_THAT(response, StartsWith("HTTP/1.1 413 ")) << c.name;
    EXPECT_EQ(bodyOf(response), "too large") << c.name;
    EXPECT_TRUE(closedByPeer(fd)) << c.name;
    ::close(fd);
  }
}

// ---- connection cap and worker threads ----

size_t threadCount() {
  // Linux lists one entry per live thread of the process. That includes the test's own threads, so
  // the tests compare against a count taken earlier and not against a fixed number.
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls `done` until it holds or `limit` passes (a bound, not a timing).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock, so a state that already holds succeeds at once and
  // needs no sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

HttpServerOptions cappedOptions(size_t cap) {
  HttpServerOptions opts;
  opts.maxConnections = cap;
  // Held connections must not time out under the test.
  opts.readHeaderTimeout = 60s;
  opts.idleTimeout = 60s;
  // A recognisable reply, so tests can tell a refusal for lack of room from any other error.
  HttpResponse busy;
  busy.status = 503;
  busy.headers.set("Content-Type", "application/json");
  busy.body = "{\"error\":\"BUSY\"}\n";
  opts.busyResponse = busy;
  return opts;
}

TEST_P(HttpTransport, ConnectionsPastTheCapGetTheBusyResponseUntilOneCloses) {
  RunningServer s([](HttpRequest&) { return textResponse(200, "alive"); }, cappedOptions(3));
  auto client = start(s);
  std::vector<int> held;
  // Three silent connections fill the cap of three; they count although they never send a request
  // or, over TLS, begin a handshake.
  for (int i = 0; i < 3; ++i) {
    held.push_back(rawConnect());
    ASSERT_GE(held.back(), 0);
  }

  auto refused = httpRequest(Context::background(), client, getRequest("/"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"error\":\"BUSY\"}\n");

  ::close(held.back());
  held.pop_back();
  // The server learns of the close in its own time, so a request may still be refused for a
  // moment. Repeating it avoids depending on that delay.
  EXPECT_TRUE(eventually([&] {
    return httpRequest(Context::background(), client, getRequest("/")).status == 200;
  })) << "a closed connection frees its place";
  for (int fd : held) ::close(fd);
}

TEST(HttpServer, PastTheWaitingRefusalsConnectionsCloseWithoutAReply) {
  TempDir dir;
  RunningServer s([](HttpRequest&) { return textResponse(200, "alive"); }, cappedOptions(1));
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  // Takes the single place under the cap. Reading its answer proves that it was accepted before
  // the others arrive.
  const int served = connectUnix(dir.file("s.sock"));
  ASSERT_GE(served, 0);
  ASSERT_TRUE(sendAll(served, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(bodyOf(readResponse(served)), "alive");

  // Accepted in order: these wait for their refusal, the next one finds no room.
  std::vector<int> waiting;
  for (size_t i = 0; i < kHttpRefusingConnections; ++i) {
    waiting.push_back(connectUnix(dir.file("s.sock")));
    ASSERT_GE(waiting.back(), 0);
  }
  const int dropped = connectUnix(dir.file("s.sock"));
  ASSERT_GE(dropped, 0);
  EXPECT_EQ(readToEnd(dropped), "");
  ::close(dropped);

  // Each waiting connection gets its refusal once it has sent a request, and is then closed.
  for (int fd : waiting) {
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string response = readResponse(fd);
    EXPECT_THAT(response, StartsWith("HTTP/1.1 503 "));
    EXPECT_EQ(bodyOf(response), "{\"error\":\"BUSY\"}\n");
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
  }
  ASSERT_TRUE(sendAll(served, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(bodyOf(readResponse(served)), "alive") << "the served connection stays";
  ::close(served);
}

// Holds each request of a burst in its handler until all of them are in:
// a worker thread each.
class BurstLatch {
 public:
  explicit BurstLatch(int size) : size_(size) {}
  // Needed before a second burst: the count from the last one would already satisfy the wait, and
  // the requests would pass through without having to be inside together.
  void reset() {
    std::lock_guard lock(mu_);
    inside_ = 0;
  }
  void arrive() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    // The last arrival brings the count to size_ and wakes the others. The 30 s keep a server that
    // cannot run so many handlers at once from hanging the test.
    cv_.wait_for(lock, 30s, [&] { return inside_ >= size_; });
  }
  // Sends the burst's requests at once; each must be answered 200.
  void send(const HttpClientOptions& client, const std::string& path) const {
    std::vector<std::future<int>> burst;
    for (int i = 0; i < size_; ++i) {
      // One thread per request, because each call blocks until the whole burst is inside. The
      // references stay valid, since the loop below waits for the results before this returns.
      burst.push_back(std::async(std::launch::async, [&] {
        return httpRequest(Context::background(), client, getRequest(path)).status;
      }));
    }
    for (auto& r : burst) EXPECT_EQ(r.get(), 200);
  }

 private:
  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

HttpServerOptions burstOptions(size_t baseWorkers, std::function<void()> trimHeap) {
  HttpServerOptions opts;
  opts.baseWorkers = baseWorkers;
  // A short idle time lets surplus workers leave soon after a burst instead of keeping the tests
  // waiting.
  opts.workerIdleTime = 50ms;
  opts.trimHeap = std::move(trimHeap);
  return opts;
}

// A server whose "/burst" requests run `work` and then wait at the latch;
// "/" is answered at once. Started with one request, so one worker exists.
struct BurstServer {
  BurstServer(
      int size, size_t baseWorkers, std::function<void()> work = [] {}, std::function<void()> trimHeap = {})
      : latch(size),
        s(
            [this, work](HttpRequest& req) {
              if (req.path() != "/burst") return textResponse(200, "one");
              work();
              latch.arrive();
              return textResponse(200, "burst");
            },
            burstOptions(baseWorkers, std::move(trimHeap))) {
    s.server.listenUnixPath(dir.file("s.sock"));
    s.start();
    // This request makes sure a first worker is running, so the thread count a test takes next is
    // a steady baseline.
    EXPECT_EQ(httpRequest(Context::background(), client, getRequest("/")).status, 200);
  }

  // The order of the members matters. `client` is built from `dir`, and the handler in `s` uses
  // the latch. Since `s` is declared last it is destroyed first, which stops and joins the server
  // while the rest still exists.
  BurstLatch latch;
  TempDir dir;
  HttpClientOptions client = unixClient(dir.file("s.sock"));
  RunningServer s;
};

TEST(HttpServer, WorkersAboveTheBaseExitAfterABurst) {
  BurstServer server(20, 2);
  // Counts the test's own threads, the serving thread and one worker.
  const size_t oneWorker = threadCount();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    server.latch.reset();
    server.latch.send(server.client, "/burst");
    // The base (two) stays, one more than before the burst.
    EXPECT_TRUE(eventually([&] { return threadCount() <= oneWorker + 1; })) << threadCount();
    // The wait above accepts fewer threads too; this demands the exact number, so a worker of the
    // base that left would be noticed. With a base of two, one more than the single worker stays.
    EXPECT_EQ(threadCount(), oneWorker + 1);
  }
  EXPECT_EQ(httpRequest(Context::background(), server.client, getRequest("/")).status, 200);
}

size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  // The file gives sizes in pages, the total first and the resident part second, so the second is
  // multiplied by the page size.
  statm >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(HttpServer, ABurstsMemoryGoesBackOnceItsWorkersHaveExited) {
  constexpr int kBurst = 16;
  constexpr size_t kPerHandler = 4 << 20;
  // Each handler keeps a block allocated after its temporaries, so what it
  // frees lies below that block in its thread's arena, where the allocator
  // keeps the pages until it is asked to trim.
  std::mutex keptMu;
  std::vector<std::unique_ptr<char[]>> kept;
  BurstServer server(kBurst, 1, [&] {
    std::vector<std::unique_ptr<char[]>> pieces;
    pieces.reserve(kPerHandler / 4096);
    for (size_t used = 0; used < kPerHandler; used += 4096) {
      pieces.push_back(std::make_unique<char[]>(4096));
      // Writing to the block makes its pages resident; memory that is allocated but never touched
      // would not show in the measurement. One handler touches 1,024 pieces of 4 KiB, 4 MiB in
      // all.
      std::memset(pieces.back().get(), 1, 4096);
    }
    std::lock_guard lock(keptMu);
    kept.push_back(std::make_unique<char[]>(4096));
  });
  const size_t baseThreads = threadCount();
  const size_t before = residentBytes();

  server.latch.send(server.client, "/burst");
  // Measuring has to wait for the surplus workers to be gone, since the heap is trimmed around the
  // exit of the last one. The test then allows a quarter of the burst, 16 MiB, above the starting
  // value.
  ASSERT_TRUE(eventually([&] { return threadCount() <= baseThreads; })) << threadCount();
  // Kept, the burst's pages would be kBurst * kPerHandler (64 MiB).
  EXPECT_LT(residentBytes(), before + kBurst * kPerHandler / 4) << "before the burst " << before << " bytes";
}

// The last worker of a burst trims the heap before it retires: a request
// that comes meanwhile is not held behind it (whoever takes the next job
// joins the retired workers).
TEST(HttpServer, ARequestDuringTheTrimAfterABurstIsAnswered) {
  std::mutex mu;
  std::condition_variable cv;
  bool trimming = false, released = false, trimReturned = false;
  BurstServer server(
      8, 1, [] {},
      [&] {
        // Stands in for a slow trim: it reports that it has begun and then stays until the test
        // releases it. Should it run again afterwards, `released` is still true and it returns at
        // once.
        std::unique_lock lock(mu);
        trimming = true;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return released; });
        trimReturned = true;
      });
  server.latch.send(server.client, "/burst");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return trimming; }));
  }
  EXPECT_EQ(httpRequest(Context::background(), server.client, getRequest("/")).status, 200);
  // Declared after the server, so this lock is released before the server's destructor joins the
  // worker that waits for the mutex.
  std::lock_guard lock(mu);
  EXPECT_FALSE(trimReturned) << "the request waited for the trim";
  released = true;
  cv.notify_all();
}

TEST(HttpServer, BodiesPastTheServersBoundAreRefusedUntilAHandlerLetsGo) {
  HttpServerOptions opts = cappedOptions(100);
  // One body may have 80,000 bytes, but the bodies held at one time may not pass 100,000 together.
  opts.maxBodyBytes = 80'000;
  opts.maxBufferedBodyBytes = 100'000;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  TempDir dir;
  RunningServer s(
      [&](HttpRequest& req) {
        // The text lives until the handler returns, so a request to /hold keeps its share of the
        // bound for as long as it waits.
        const std::string body = req.readAll(opts.maxBodyBytes);
        if (req.path() == "/hold") {
          std::unique_lock lock(mu);
          inside = true;
          cv.notify_all();
          cv.wait_for(lock, 30s, [&] { return release; });
        }
        return textResponse(200, std::to_string(body.size()));
      },
      opts);
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  auto post = [&](const std::string& target, size_t bytes) {
    HttpRequest r;
    r.method = "POST";
    r.target = target;
    r.body = std::string(bytes, 'x');
    return httpRequest(Context::background(), unixClient(dir.file("s.sock")), r);
  };

  auto held = std::async(std::launch::async, [&] { return post("/hold", 70'000); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return inside; }));
  }
  // 70,000 held by the handler: 40,000 more would pass the bound, 30,000 not.
  auto refused = post("/", 40'000);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"BUSY\"}\n");
  // 70,000 + 30,000 is exactly the bound, so reaching it is still allowed.
  EXPECT_EQ(post("/", 30'000).body, "30000");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(held.get().body, "70000");
  // 80,000 bytes fit just because the 70,000 are no longer counted; together they would be
  // 150,000.
  EXPECT_EQ(post("/", 80'000).body, "80000") << "the handler let its body go";
}

// ---- bounds per address, the crowded server, bodies judged on their headers ----

TEST(HttpServer, OneAddressHoldsOnlyItsShareAndOthersAreStillServed) {
  ::signal(SIGPIPE, SIG_IGN);  // the refused handshake's alert meets a closed socket
  IdentityFiles identity;
  // The cap of 50 is far away, so a refusal here comes from the limits per address: four
  // connections, of which two may be without a request.
  HttpServerOptions opts = cappedOptions(50);
  opts.maxConnectionsPerAddress = 4;
  opts.maxPendingPerAddress = 2;
  RunningServer s([](HttpRequest&) { return textResponse(200, "alive"); }, opts);
  const uint16_t port = s.server.listenTls("127.0.0.1:0", identity.cert, identity.key);
  s.start();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  // Connections that never start TLS: two wait, the next is closed at once.
  std::vector<int> bare;
  // The groups use different loopback addresses, so the two bare connections do not count against
  // the four served ones.
  for (int i = 0; i < 2; ++i) bare.push_back(connectTcpFrom("127.0.0.2", port));
  const int third = connectTcpFrom("127.0.0.2", port);
  EXPECT_TRUE(closedByPeer(third)) << "past the connections without a request";
  ::close(third);

  // Served connections of one address: four, the fifth is closed at once.
  std::vector<std::unique_ptr<RawClient>> served;
  for (int i = 0; i < 4; ++i) {
    served.push_back(std::make_unique<RawClient>(connectTcpFrom("127.0.0.3", port), tls.get()));
    ASSERT_TRUE(served.back()->ok()) << i;
    ASSERT_TRUE(served.back()->send(get));
    // Reading each answer before opening the next connection matters: a served connection no
    // longer counts as one without a request, and the limit of two of those is never reached here.
    EXPECT_EQ(bodyOf(served.back()->readResponse()), "alive") << i;
  }
  RawClient fifth(connectTcpFrom("127.0.0.3", port), tls.get());
  // The close may show in the handshake, in the write or in the missing answer, depending on
  // timing. Just a complete answer would be wrong.
  EXPECT_FALSE(fifth.ok() && fifth.send(get) && bodyOf(fifth.readResponse()) == "alive");

  // Another address is served, and the held connections still are.
  EXPECT_EQ(httpRequest(Context::background(), tlsClient(port, identity.cert), getRequest("/")).body,
            "alive");
  for (auto& c : served) {
    ASSERT_TRUE(c->send(get));
    EXPECT_EQ(bodyOf(c->readResponse()), "alive");
  }
  for (int fd : bare) ::close(fd);
}

TEST(HttpServer, AtTheCapTheLongestIdleKeepAliveConnectionMakesRoom) {
  TempDir dir;
  HttpServerOptions opts = cappedOptions(2);
  opts.makeRoomAtCap = true;
  RunningServer s([](HttpRequest&) { return textResponse(200, "alive"); }, opts);
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const int first = connectUnix(dir.file("s.sock"));
  const int second = connectUnix(dir.file("s.sock"));
  // Served one after the other, so `first` has been idle longer than `second` when the third
  // connection arrives at the cap of two.
  for (int fd : {first, second}) {
    ASSERT_TRUE(sendAll(fd, get));
    ASSERT_EQ(bodyOf(readResponse(fd)), "alive");
  }
  auto third = httpRequest(Context::background(), unixClient(dir.file("s.sock")), getRequest("/"));
  EXPECT_EQ(third.status, 200) << "an idle keep-alive connection made room";
  EXPECT_TRUE(closedByPeer(first)) << "the one idle longest";
  // Room was made by closing one connection, not both.
  ASSERT_TRUE(sendAll(second, get));
  EXPECT_EQ(bodyOf(readResponse(second)), "alive");
  ::close(first);
  ::close(second);
}

// "/login" bodies are anonymous; "/session" proves its sender.
HttpServerOptions signInOptions(size_t cap) {
  HttpServerOptions opts = cappedOptions(cap);
  opts.makeRoomAtCap = true;
  // Runs on the request's headers and decides how its body is handled. An anonymous body is one
  // whose sender is unknown, and the limits and evictions tested below treat it more strictly.
  opts.planBody = [](HttpRequest& r) {
    HttpBodyPlan plan;
    plan.limit = 1000;
    plan.anonymous = r.path() == "/login";
    return plan;
  };
  return opts;
}

HttpResponse signInHandler(HttpRequest& r) {
  // Setting this while handling the request marks the connection as one of a known sender, which
  // protects it when the server needs room.
  if (r.path() == "/session") r.senderKnown = true;
  return textResponse(200, r.path() == "/login" ? std::to_string(r.readAll(1000).size()) : "alive");
}

// Whether the server has read everything sent on a Unix socket (the
// queue counts what the receiver has not read); waits 10 s at most.
bool peerReadAll(int fd) {
  // Up to 1,000 looks 10 ms apart. It lets a test go on when the server has taken the bytes,
  // without a fixed sleep.
  for (int i = 0; i < 1000; ++i) {
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Announces 50 bytes and brings 10, so the body stays open until 40 more are sent.
const std::string kLoginBegun = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n0123456789";

TEST(HttpServer, AtTheCapUnfinishedSignInsGoFirstThenIdleStrangersNeverSignedInBrowsers) {
  TempDir dir;
  RunningServer s(signInHandler, signInOptions(3));
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  // Opens a connection and sends the bytes without reading an answer. The descriptor stays open
  // and is closed at the end of the test.
  auto open = [&](const std::string& bytes) {
    const int fd = connectUnix(dir.file("s.sock"));
    EXPECT_TRUE(sendAll(fd, bytes));
    return fd;
  };
  const int browser = open(get("/session"));
  ASSERT_EQ(bodyOf(readResponse(browser)), "alive");
  // Two sign-ins whose bodies are on their way: their second part is read
  // once the server reads the body.
  const int older = open(kLoginBegun);
  const int newer = open(kLoginBegun);
  for (int fd : {older, newer}) {
    // Makes 20 of the 50 bytes, so both sign-ins remain unfinished. With the browser they fill the
    // cap of three.
    ASSERT_TRUE(sendAll(fd, "0123456789"));
    ASSERT_TRUE(peerReadAll(fd));
  }

  // The oldest unfinished sign-in makes room, then the next one...
  const int first = open(get("/"));
  EXPECT_EQ(bodyOf(readResponse(first)), "alive");
  EXPECT_TRUE(closedByPeer(older));
  // Held now are browser, newer and first. The unfinished sign-in is given up ahead of the idle
  // stranger, which leaves browser, first and second.
  const int second = open(get("/"));
  EXPECT_EQ(bodyOf(readResponse(second)), "alive");
  EXPECT_TRUE(closedByPeer(newer));
  // ...then the stranger idle longest.
  const int third = open(get("/"));
  EXPECT_EQ(bodyOf(readResponse(third)), "alive");
  EXPECT_TRUE(closedByPeer(first));

  // Signed in, all three are kept: the next connection is refused.
  for (int fd : {second, third}) {
    // A later request to /session is enough to protect a connection that began as a stranger's.
    ASSERT_TRUE(sendAll(fd, get("/session")));
    ASSERT_EQ(bodyOf(readResponse(fd)), "alive");
  }
  // With three protected connections there is nothing left to close, so the newcomer itself gets
  // the busy reply.
  const int refused = open(get("/"));
  EXPECT_EQ(bodyOf(readResponse(refused)), "{\"error\":\"BUSY\"}\n");
  for (int fd : {browser, second, third}) {
    ASSERT_TRUE(sendAll(fd, get("/")));
    EXPECT_EQ(bodyOf(readResponse(fd)), "alive") << "a signed-in browser's connection is kept";
  }
  for (int fd : {browser, older, newer, first, second, third, refused}) ::close(fd);
}

TEST(HttpServer, AnAnonymousBodyGetsTheTimeOfItsSizeAndOthersTheirs) {
  TempDir dir;
  HttpServerOptions opts = signInOptions(10);
  opts.anonymousBodyTimeout = 100ms;
  RunningServer s(signInHandler, opts);
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  const int signIn = connectUnix(dir.file("s.sock"));
  const int other = connectUnix(dir.file("s.sock"));
  // Sent before the sign-in and also left half done, so by the time that one is cut off this body
  // has waited longer than the 100 ms and is still open.
  ASSERT_TRUE(sendAll(other, "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n0123456789"));
  ASSERT_TRUE(sendAll(signIn, kLoginBegun));
  EXPECT_TRUE(closedByPeer(signIn)) << "cut off unanswered";
  ASSERT_TRUE(sendAll(other, "0123456789"));
  EXPECT_EQ(bodyOf(readResponse(other)), "alive") << "a body with a known sender keeps the request's time";
  // A whole sign-in is served.
  const int whole = connectUnix(dir.file("s.sock"));
  // The 10 bytes begun plus 40 make the announced 50, and the handler replies with the number it
  // read.
  ASSERT_TRUE(sendAll(whole, kLoginBegun + std::string(40, 'x')));
  EXPECT_EQ(bodyOf(readResponse(whole)), "50");
  for (int fd : {signIn, other, whole}) ::close(fd);
}

TEST(HttpServer, AnAnonymousBodyStillArrivingCountsAsAConnectionWithoutARequest) {
  ::signal(SIGPIPE, SIG_IGN);
  IdentityFiles identity;
  HttpServerOptions opts = signInOptions(50);
  // Ten connections per address leave room, so it is the limit of two without a request that
  // refuses below.
  opts.maxConnectionsPerAddress = 10;
  opts.maxPendingPerAddress = 2;
  RunningServer s(signInHandler, opts);
  const uint16_t port = s.server.listenTls("127.0.0.1:0", identity.cert, identity.key);
  s.start();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // A kept connection, then two sign-ins whose bodies are on their way.
  RawClient kept(connectTcpFrom("127.0.0.6", port), tls.get());
  ASSERT_TRUE(kept.ok() && kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(bodyOf(kept.readResponse()), "alive");
  std::vector<std::unique_ptr<RawClient>> signIns;
  for (int i = 0; i < 2; ++i) {
    signIns.push_back(std::make_unique<RawClient>(connectTcpFrom("127.0.0.6", port), tls.get()));
    ASSERT_TRUE(signIns.back()->ok() && signIns.back()->send(kLoginBegun)) << i;
  }
  // Meanwhile their headers are in.
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // This round trip on an open connection gives the server time to read the headers of both
  // sign-ins, so they count as pending before the next connection is made.
  ASSERT_EQ(bodyOf(kept.readResponse()), "alive");
  RawClient third(connectTcpFrom("127.0.0.6", port), tls.get());
  EXPECT_FALSE(third.ok() && third.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n") &&
               bodyOf(third.readResponse()) == "alive")
      << "past the connections without a request";
  // A sign-in begun on the kept connection is one too many.
  ASSERT_TRUE(kept.send(kLoginBegun));
  // The kept connection may hold a place as such, but an anonymous body on it would be the third
  // one pending where two are allowed. It is told so in a reply, unlike a new connection, which is
  // closed.
  EXPECT_EQ(bodyOf(kept.readResponse()), "{\"error\":\"BUSY\"}\n");
  // Once a body is in, its connection no longer waits for a request.
  ASSERT_TRUE(signIns[0]->send(std::string(40, 'x')));
  EXPECT_EQ(bodyOf(signIns[0]->readResponse()), "50");
  // One sign-in is done and one is still open, so a new connection is the second pending one and
  // fits again.
  RawClient fourth(connectTcpFrom("127.0.0.6", port), tls.get());
  ASSERT_TRUE(fourth.ok() && fourth.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(bodyOf(fourth.readResponse()), "alive");
}

TEST(HttpServer, PastHalfTheCapConnectionsWithoutARequestAreClosed) {
  TempDir dir;
  HttpServerOptions opts = cappedOptions(4);  // timeouts of a minute
  // Replaces the minute-long header and idle timeouts while more than half of the places are
  // taken. Three connections out of four are past that half.
  opts.crowdedWaitTimeout = 50ms;
  RunningServer s([](HttpRequest&) { return textResponse(200, "alive"); }, opts);
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  const int silent = connectUnix(dir.file("s.sock"));
  const int halfHeader = connectUnix(dir.file("s.sock"));
  // Ends without the blank line, so it is not yet a request and the connection is treated like the
  // silent one.
  ASSERT_TRUE(sendAll(halfHeader, "GET / HTTP/1.1\r\nHost: x\r\n"));
  const int third = connectUnix(dir.file("s.sock"));
  for (int fd : {silent, halfHeader, third}) {
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
  }
  // The places are free again, and a client that sends its request promptly is served as usual.
  EXPECT_EQ(httpRequest(Context::background(), unixClient(dir.file("s.sock")), getRequest("/")).body,
            "alive");
}

TEST(HttpServer, BodiesAreJudgedOnTheirHeadersBeforeAByteIsRead) {
  TempDir dir;
  HttpServerOptions opts = cappedOptions(20);
  opts.maxAnonymousBodyBytesPerAddress = 1000;
  std::atomic<int> handled{0};
  std::promise<void> streamBegun;
  // Each path stands for one kind of plan: an answer given at once, a limit of its own, an
  // anonymous body, or one passed on as it arrives.
  opts.planBody = [](HttpRequest& r) {
    HttpBodyPlan plan;
    plan.limit = 1 << 20;
    const std::string path = r.path();
    if (path == "/refused") plan.answer = textResponse(403, "refused on its headers");
    if (path == "/small") plan.limit = 10;
    if (path == "/anonymous") plan.anonymous = true;
    if (path.starts_with("/stream")) plan.stream = true;
    return plan;
  };
  RunningServer s(
      [&](HttpRequest& r) {
        ++handled;
        if (r.path() == "/stream-unread") return textResponse(415, "unread");
        if (r.path() != "/stream") {
          try {
            return textResponse(200, std::to_string(r.readAll(1 << 20).size()));
          } catch (const Error& e) {
            return textResponse(413, e.what());
          }
        }
        // Takes exactly the first 100 bytes, then reports them and reads the rest. readSome may
        // give fewer bytes than asked for, so it is called until the buffer is full.
        char first[100];
        size_t got = 0;
        while (got < sizeof first) got += r.readSome(first + got, sizeof first - got);
        streamBegun.set_value();
        return textResponse(200, std::to_string(got + r.readAll(1 << 20).size()));
      },
      opts);
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  auto head = [](const std::string& path, size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // `declared` goes into Content-Length and `sent` is what really follows. Where less is sent than
  // declared, the answer must come without waiting for the rest.
  struct Case {
    std::string path;
    size_t declared;
    size_t sent;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {"/refused", 1 << 20, 0, "refused on its headers"},
           {"/small", 100, 0, kHttpBodyTooLarge},
           {"/anonymous", 5000, 1200, "{\"error\":\"BUSY\"}\n"},
           {"/anonymous", 900, 900, "900"},
       }) {
    const int fd = connectUnix(dir.file("s.sock"));
    ASSERT_TRUE(sendAll(fd, head(c.path, c.declared) + std::string(c.sent, 'b')));
    EXPECT_EQ(bodyOf(readResponse(fd)), c.reply) << c.path << " " << c.declared;
    ::close(fd);
  }
  // The two are /small, whose handler runs and gets the error from readAll, and the anonymous body
  // of 900 bytes. The refused path and the 5,000 bytes, above the 1,000 allowed per address, are
  // answered without it.
  EXPECT_EQ(handled, 2) << "the refused ones never reached the handler";

  // A streamed body reaches its handler while it is still being sent.
  const int fd = connectUnix(dir.file("s.sock"));
  ASSERT_TRUE(sendAll(fd, head("/stream", 1 << 20) + std::string(100, 's')));
  // The test has sent just 100 of 1,048,576 bytes at this point. A server that collected the body
  // first would not have called the handler yet, and this wait would run out.
  ASSERT_EQ(streamBegun.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(sendAll(fd, std::string((1 << 20) - 100, 's')));
  EXPECT_EQ(bodyOf(readResponse(fd)), std::to_string(1 << 20));
  ::close(fd);

  // A streamed body's handler may answer before reading: after the 100 Continue.
  const int unread = connectUnix(dir.file("s.sock"));
  ASSERT_TRUE(sendAll(unread,
                      "POST /stream-unread HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      "Content-Length: 100000\r\n\r\n"));
  // Keeps the final answer if it arrives together with the interim one.
  std::string pending;
  EXPECT_THAT(readResponse(unread, pending), StartsWith("HTTP/1.1 100 Continue\r\n"));
  const std::string answer = readResponse(unread, pending);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 415 "));
  EXPECT_EQ(bodyOf(answer), "unread");
  ::close(unread);
}

TEST(HttpServer, RepliesOutsideAnyHandlerTakeTheGivenForm) {
  TempDir dir;
  HttpServerOptions opts;
  opts.maxHeaderBytes = 1024;
  // Gets just the status and supplies headers and body. It leaves the status field alone, yet the
  // reply must carry the right one, so the server has to fill it in.
  opts.errorResponse = [](int status) {
    HttpResponse r;
    r.headers.set("Content-Type", "application/json");
    r.headers.set("X-Form", "given");
    r.body = "{\"status\":" + std::to_string(status) + "}";
    return r;
  };
  // Fails for each request that gets through. The exact body expected below shows that the
  // exception's text is not passed on to the client.
  RunningServer s([](HttpRequest&) -> HttpResponse { throw Error("SECRET_DETAIL"); }, opts);
  s.server.listenUnixPath(dir.file("s.sock"));
  s.start();
  struct Case {
    std::string request;
    int status;
  };
  // One case for each place a reply can come from without a handler's response: refused framing,
  // headers above the 1,024 bytes set here, and a handler that threw.
  for (const Case& c : std::vector<Case>{
           {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
           {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 500},
       }) {
    const int fd = connectUnix(dir.file("s.sock"));
    ASSERT_TRUE(sendAll(fd, c.request));
    const std::string reply = readResponse(fd);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.status;
    EXPECT_THAT(reply, HasSubstr("X-Form: given")) << c.status;
    EXPECT_EQ(bodyOf(reply), "{\"status\":" + std::to_string(c.status) + "}");
    ::close(fd);
  }
}

}  // namespace
}  // namespace common
