// The web server program as the account zund-vpn over its fixed paths in
// the test's namespaces, driven over 127.0.0.1 with curl and openssl
// s_client: sessions and cookies, the Origin rule, TLS and the HTTP limits,
// the relay against a fake daemon and the real one, backups, the stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/descriptors.h"
#include "common/http.h"
#include "common/json.h"
#include "support/ns.h"
#include "support/process.h"
#include "support/runtimed.h"
#include "support/tempdir.h"
#include "support/web_browser.h"
#include "support/web_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::Browser;
using testsupport::kNewPassword;
using testsupport::Reply;
using testsupport::WebServer;

namespace {

// The paths of the audit, exports, restore and state directories are built from this. It is fixed,
// so what one WebServer leaves there is found by the next one in the same test.
constexpr const char* kBase = "/var/lib/zund-vpn-server";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// getpwnam returns null for an unknown account, so this and webGid() may be called only after
// SetUp() has made sure that the account exists.
uid_t webUid() { return ::getpwnam("zund-vpn")->pw_uid; }
gid_t webGid() { return ::getgrnam("zund-vpn")->gr_gid; }

// Called on refusals as well as on good replies, because the headers have to be there on whatever
// path the server answers by. The text in `what` names the failing case in the output.
void expectSecurityHeaders(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate") << what;
  EXPECT_EQ(r.header("pragma"), "no-cache") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << what;
  EXPECT_THAT(r.header("content-security-policy"), HasSubstr("default-src 'self'")) << what;
  EXPECT_THAT(r.header("content-security-policy"), HasSubstr("frame-ancestors 'none'")) << what;
}

// Raw reply text as a Reply; its body stops where its Content-Length says.
Reply parseReply(const std::string& raw) {
  Reply r;
  // Without a blank line `end` is npos: the whole text is then read as the head and the body stays
  // empty.
  const size_t end = raw.find("\r\n\r\n");
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // "HTTP/1.1 " is nine characters long, so for "HTTP/1.1 503 Service Unavailable" the three
  // characters from offset 9 are "503". With any other first line, such as that of an empty text,
  // the status keeps its default.
  if (line.starts_with("HTTP/1.1 ")) r.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    // getline splits at the line feed and leaves the carriage return, which would otherwise become
    // part of the header's value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, the form in which the tests look them up. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name].push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  const std::string length = r.header("content-length");
  // Bytes past the declared length are dropped; a body that came up short is left short, so a
  // comparison with the expected text fails.
  if (!length.empty() && r.body.size() > std::stoul(length)) r.body.resize(std::stoul(length));
  return r;
}

// A stand-in daemon on a Unix socket the web account may reach; it answers
// each action as the test scripts it and notes what it was asked.
class FakeDaemon {
 public:
  using Script =
      std::function<common::HttpResponse(const common::json::Value& envelope, common::HttpRequest& r)>;
  // The directory and the socket get their modes before the constructor returns, because
  // connecting to a Unix socket needs write permission on it and the web server runs under another
  // account. Listening comes before the thread starts, so a client may connect as soon as the
  // object exists.
  explicit FakeDaemon(Script script) : script_(std::move(script)) {
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    server_ = std::make_unique<common::HttpServer>([this](common::HttpRequest& r) {
      const auto envelope = common::json::parseOne(r.readAll(1 << 20));
      {
        // The lock ends before the script runs. A script may block for long, as HeldStatus does,
        // and envelopes() must still be able to answer meanwhile.
        std::lock_guard lock(mu_);
        envelopes_.push_back(envelope);
      }
      return script_(envelope, r);
    });
    server_->listenUnixPath(socket());
    ::chmod(socket().c_str(), 0666);
    thread_ = std::thread([this] { server_->serve(); });
  }
  // close() lets serve() return and the join waits for that. A script that is still blocked has to
  // be released before this runs, or the join may wait for it.
  ~FakeDaemon() {
    server_->close();
    thread_.join();
  }
  std::string socket() const { return dir_ + "/api.sock"; }
  // A copy taken under the lock. The envelopes are in the order in which they were noted, so
  // back() is the latest request.
  std::vector<common::json::Value> envelopes() {
    std::lock_guard lock(mu_);
    return envelopes_;
  }

  static common::HttpResponse answer(int status, std::string body) {
    common::HttpResponse w;
    w.status = status;
    w.headers.set("Content-Type", "application/json");
    w.body = std::move(body);
    return w;
  }

 private:
  // The directory is fixed, so two of these cannot serve side by side.
  std::string dir_ = "/run/zund-fake-daemon";
  Script script_;
  std::mutex mu_;
  std::vector<common::json::Value> envelopes_;
  // Declared after the script, the mutex and the envelopes, which its handler uses, so it is
  // destroyed before them.
  std::unique_ptr<common::HttpServer> server_;
  std::thread thread_;
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::requireTestNamespaces();
    ::signal(SIGPIPE, SIG_IGN);  // writes to a connection the server has cut
    // Has to come before any server starts or webUid() is called: both need the account to exist.
    testsupport::mustRun({testsupport::sourceDir() + "/tests/support/ensure-web-user"});
  }
};

// The steps build on each other: the initial password opens a session that can do little but
// change it, the change ends that session, and a new sign-in with the new password gets the full
// API.
TEST_F(WebServerTest, FirstSignInChangesThePasswordThenSignsInAgain) {
  WebServer server;
  Browser browser(server);
  Reply health = browser.get("/api/health");
  EXPECT_EQ(health.status, 200);
  // No -runtime-socket is given here. The relay test gives one, and there the same field says
  // "wireguard".
  EXPECT_EQ(health.json()["stage"], "foundation");
  EXPECT_EQ(health.json()["vpn_runtime"], false);
  expectSecurityHeaders(health, "health");

  Reply login = browser.login("admin", server.initialPassword());
  ASSERT_EQ(login.status, 200);
  EXPECT_THAT(
      login.header("set-cookie"),
      ::testing::MatchesRegex(
          "brenix_vpn_session=[0-9a-f]{64}; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Strict"));
  // Until the password is changed these routes answer 403, while the session, its activity report
  // and the password change itself go on working below: without them the user could not get out of
  // this state.
  for (const char* path : {"/api/runtime", "/api/access-catalog", "/api/accounts", "/api/network-profiles"}) {
    Reply r = browser.get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.error(), "PASSWORD_CHANGE_REQUIRED") << path;
    expectSecurityHeaders(r, path);
  }
  Reply session = browser.get("/api/session");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.json()["must_change"], true);
  EXPECT_FALSE(session.header("x-session-remaining-ms").empty());
  // The bound is inclusive: 60000 is accepted and 60001 refused.
  EXPECT_EQ(browser.post("/api/session/activity", R"({"idle_ms":60000})").status, 200);
  EXPECT_EQ(browser.post("/api/session/activity", R"({"idle_ms":60001})").error(), "INVALID_ACTIVITY");

  // The refused change must leave the old password in force, as the next request gives it as the
  // current one again and succeeds.
  Reply weak =
      browser.post("/api/password",
                   common::json::Value{{"current", server.initialPassword()}, {"next", "lowercase"}}.dump());
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.error(), "INVALID_CREDENTIAL");
  Reply changed =
      browser.post("/api/password",
                   common::json::Value{{"current", server.initialPassword()}, {"next", kNewPassword}}.dump());
  EXPECT_EQ(changed.status, 200);
  Reply gone = browser.get("/api/session");
  EXPECT_EQ(gone.status, 401) << "a password change ends the caller's session too";
  EXPECT_EQ(gone.error(), "UNAUTHORIZED");
  expectSecurityHeaders(gone, "401");

  EXPECT_EQ(browser.login("admin", server.initialPassword()).status, 401);
  ASSERT_EQ(browser.login("admin", kNewPassword).status, 200);
  EXPECT_EQ(browser.get("/api/session").json()["must_change"], false);
  // The same path answered 403 before the password change. Now the request gets past that gate and
  // fails because no daemon is behind the server, which is reported as a 400 with its own code.
  Reply runtime = browser.get("/api/runtime");
  EXPECT_EQ(runtime.status, 400);
  EXPECT_EQ(runtime.error(), "RUNTIME_UNAVAILABLE");
  Reply catalog = browser.get("/api/access-catalog");
  EXPECT_EQ(catalog.json()["presets"]["read"],
            common::json::Value::parse(R"(["servers.read","clients.read","policies.read"])"));

  // PUT and DELETE are refused with 405 even on paths that exist. GET on the logout route and HEAD
  // on the health route give 404 instead, as for an unknown path. The page is served at "/", so
  // its file name redirects, and a directory is not listed.
  for (const auto& [method, path, status] :
       std::vector<std::tuple<std::string, std::string, int>>{{"GET", "/", 200},
                                                              {"HEAD", "/", 200},
                                                              {"GET", "/style.css", 200},
                                                              {"GET", "/index.html", 301},
                                                              {"GET", "/locales/", 404},
                                                              {"GET", "/nothing.js", 404},
                                                              {"PUT", "/", 405},
                                                              {"DELETE", "/api/session", 405},
                                                              {"GET", "/api/logout", 404},
                                                              {"HEAD", "/api/health", 404}}) {
    Reply r = browser.request(method, path);
    EXPECT_EQ(r.status, status) << method << " " << path;
    expectSecurityHeaders(r, method + " " + path);
  }
  EXPECT_THAT(browser.get("/").body, ::testing::Not(HasSubstr("BUILD_VERSION")));

  // The cookie is emptied with Max-Age=0 so that the browser drops it, and the session check after
  // it has to give 401.
  Reply out = browser.post("/api/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_THAT(out.header("set-cookie"), HasSubstr("brenix_vpn_session=; Path=/; Max-Age=0"));
  EXPECT_EQ(browser.get("/api/session").status, 401);
}

TEST_F(WebServerTest, PostsComeOnlyFromThisServersOwnPages) {
  WebServer server;
  Browser browser(server);
  // The wrong password is deliberate. A request that passes the Origin rule gets 401 INVALID_LOGIN
  // and one that does not gets 403 ORIGIN_DENIED, so the two outcomes can be told apart without
  // opening a session.
  const std::string body = R"({"username":"admin","password":"wrong"})";
  struct Case {
    std::string origin;  // empty: no header
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"null", false},
      {"http://127.0.0.1:10000", false},
      {"HTTPS://127.0.0.1:10000", true},
      {"https://127.0.0.1:10000/some/path?q=1", true},
      {"https://127.0.0.1:10001", false},
      {"https://admin@127.0.0.1:10000", false},
      {"https://localhost:10000", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    if (!c.origin.empty()) extra.push_back("Origin: " + c.origin);
    Reply r = browser.request("POST", "/api/login", body, extra, false);
    if (c.accepted) {
      EXPECT_EQ(r.status, 401) << c.origin;
      EXPECT_EQ(r.error(), "INVALID_LOGIN") << c.origin;
    } else {
      EXPECT_EQ(r.status, 403) << c.origin;
      EXPECT_EQ(r.error(), "ORIGIN_DENIED") << c.origin;
    }
  }
}

// A TLS connection made by hand, for what curl hides: slow senders, idle
// keep-alive connections.
class RawTls {
 public:
  // From `source`, any address of 127.0.0.0/8, to 127.0.0.1.
  explicit RawTls(uint16_t port, const char* source = "127.0.0.1") {
    fd_ = connectFrom(source, port);
    if (fd_ < 0) throw std::runtime_error("connect");
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      // The error queue belongs to the thread and is shared by its connections; an entry left here
      // could make SSL_get_error misjudge a later call on another one.
      ERR_clear_error();
      // The destructor does not run for an object whose constructor throws, so what was acquired
      // so far is given back by hand.
      release();
      throw std::runtime_error("handshake");
    }
  }
  // Nothing when the server closed the connection before its handshake.
  static std::unique_ptr<RawTls> open(uint16_t port, const char* source) {
    // Catches the constructor's failures, a refused connect as well as a broken handshake, so a
    // test that opens connections past the cap can count them instead of stopping.
    try {
      return std::make_unique<RawTls>(port, source);
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }
  // A plain TCP connection with 45 s limits on each receive and send.
  static int connectFrom(const char* source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, addr{};
    from.sin_family = addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // The bind fixes the source address and has to come before the connect. The source port stays
    // 0, so the kernel picks a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    // Set after the connect, so the limits apply to later reads and writes, the TLS handshake
    // included. Without them a server that stays silent would hang the test.
    timeval tv{45, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }
  ~RawTls() { release(); }
  // Clears what it frees, so it may run twice. SSL_set_fd leaves the descriptor's ownership with
  // the caller, so SSL_free does not close it and it is closed here.
  void release() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }
  // On a blocking socket SSL_write succeeds only once the whole text is written, so true means
  // that the kernel took it, not that the server has read it; serverReadAllSent() finds that out.
  // False usually means that the server has cut the connection, which relies on SetUp() ignoring
  // SIGPIPE.
  bool send(const std::string& data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
  }
  // What arrives until the peer closes (or the 45 s receive limit); closed() tells which.
  std::string readUntilClosed(size_t stopAfter = SIZE_MAX) {
    // Starts with what answered() has already taken off the connection, and empties that store so
    // no byte is returned twice. With stopAfter the result has at least that many bytes and may
    // have more: 1 means whatever comes first.
    std::string got = std::exchange(early_, {});
    if (got.size() >= stopAfter) return got;
    char buf[4096];
    for (;;) {
      errno = 0;
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        const int err = SSL_get_error(ssl_, n);
        // Anything but the receive limit running out is the server's end.
        closed_ = !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
        // Has to come after SSL_get_error, which looks at this queue itself.
        ERR_clear_error();
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
      if (got.size() >= stopAfter) return got;
    }
  }
  bool closed() const { return closed_; }
  int fd() const { return fd_; }
  // Whether the server's answer has begun to arrive, without waiting (TLS
  // records that carry no data, such as session tickets, do not count);
  // what arrived is kept for the next read.
  bool answered() {
    // A readable socket may hold nothing but a session ticket, on which a blocking SSL_read would
    // go on waiting for data. The descriptor is therefore made non-blocking for this one read and
    // put back, as the other methods count on blocking calls.
    pollfd p{fd_, POLLIN, 0};
    if (early_.empty() && ::poll(&p, 1, 0) > 0) {
      const int flags = ::fcntl(fd_, F_GETFL);
      ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
      char buf[4096];
      const int n = SSL_read(ssl_, buf, sizeof buf);
      ::fcntl(fd_, F_SETFL, flags);
      // A connection closed without a byte of data reads as zero or less and so counts as not
      // answered.
      if (n > 0) early_.append(buf, static_cast<size_t>(n));
      ERR_clear_error();
    }
    return !early_.empty();
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool closed_ = false;
  // Data that answered() read ahead; the next readUntilClosed() returns it first.
  std::string early_;
};

// The idle and trickled connections at the end run against the server's real time limits, so this
// test takes the better part of a minute.
TEST_F(WebServerTest, SpeaksTls12And13OnlyAndKeepsItsHttpLimits) {
  WebServer server;
  struct Case {
    std::string flag;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{{"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}}) {
    // Security level 0 lets the client itself offer TLS 1.1, so that a refusal is the server's and
    // not the client's. The empty line from echo ends the input, after which s_client quits
    // instead of waiting.
    auto r = testsupport::run(
        {"sh", "-c",
         "echo | openssl s_client -connect 127.0.0.1:10000 " + c.flag + " -cipher DEFAULT:@SECLEVEL=0 2>&1"});
    if (c.accepted) {
      EXPECT_THAT(r.output, HasSubstr("Verify return code")) << c.flag;
      EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Cipher is (NONE)"))) << c.flag;
    } else {
      // A refusal shows up either as no cipher agreed or as a TLS alert, so either text is
      // accepted.
      EXPECT_THAT(r.output, ::testing::AnyOf(HasSubstr("Cipher is (NONE)"), HasSubstr("alert")))
          << c.flag << r.output;
    }
  }

  Browser browser(server);
  // A header of 17,000 bytes is past what the server reads, and even this early answer carries the
  // security headers.
  Reply big = browser.request("GET", "/api/health", "", {"X-Big: " + std::string(17000, 'a')});
  EXPECT_EQ(big.status, 431);
  expectSecurityHeaders(big, "oversize headers");
  // Sent by hand to keep the header exactly as written. The server has to close after its 400: the
  // reply is read until the connection ends.
  RawTls framing(10000);
  ASSERT_TRUE(framing.send(
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:10000\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"));
  const Reply bad = parseReply(framing.readUntilClosed());
  EXPECT_EQ(bad.status, 400);
  expectSecurityHeaders(bad, "bad framing");

  // HEAD / answers the length of the page GET / sends.
  const Reply page = browser.get("/");
  const Reply head = browser.request("HEAD", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));

  // Headers trickled slower than the 5 s header limit: cut off unanswered.
  RawTls slow(10000);
  ASSERT_TRUE(slow.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:10000\r\n"));
  bool sending = true;
  // Eight lines a second apart put the end of the headers at eight seconds, past the limit of
  // five, with no pause longer than about a second. A limit that started again with each line
  // would let this through; only one on the whole header cuts it off.
  for (int i = 0; i < 8 && sending; ++i) {
    std::this_thread::sleep_for(1s);
    sending = slow.send("X-Slow-" + std::to_string(i) + ": a\r\n");
  }
  // Completes the request if the connection still takes data, so a server without the limit would
  // answer it and be caught below.
  if (sending) slow.send("\r\n");
  const std::string answer = slow.readUntilClosed();
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("\"ready\""))) << "headers past 5 s must not be answered";
  EXPECT_TRUE(slow.closed() || !sending);

  // An idle keep-alive connection is closed by the server (after 30 s).
  RawTls idle(10000);
  ASSERT_TRUE(idle.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:10000\r\n\r\n"));
  // Takes just the first bytes of the reply. The next read gets the rest and then waits for the
  // server to close, so the client's 45 s receive limit must stay longer than the server's 30 s.
  const std::string first = idle.readUntilClosed(1);
  EXPECT_THAT(first, HasSubstr("HTTP/1.1"));
  idle.readUntilClosed();
  EXPECT_TRUE(idle.closed()) << "the server keeps an idle connection no longer than its limit";
}

// Both browsers hold a session at the moment of the stop, the second one with the password that
// signIn() set, so the log must give the stop as the reason exactly twice.
TEST_F(WebServerTest, SigtermEndsEverySessionInTheAuditLog) {
  WebServer server;
  Browser first(server), second(server);
  first.signIn(server);
  ASSERT_EQ(second.login("admin", kNewPassword).status, 200);
  const int status = server.stop();
  ASSERT_TRUE(WIFEXITED(status)) << server.process().output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.process().output();
  std::string audit;
  // The files are joined in whatever order the directory lists them, which does no harm as the
  // entries are only counted.
  for (const auto& e : fs::directory_iterator(std::string(kBase) + "/audit")) audit += readFile(e.path());
  size_t stops = 0;
  // Each search starts one past the last match, so every occurrence is counted once.
  for (size_t at = audit.find("\"reason\":\"service_stop\""); at != std::string::npos;
       at = audit.find("\"reason\":\"service_stop\"", at + 1))
    ++stops;
  EXPECT_EQ(stops, 2u) << audit;
}

TEST_F(WebServerTest, CommandLineRefusalsAndAMissingCertificate) {
  const std::string bin = testsupport::webServerPath();
  // setpriv drops root for the account before it runs the program. The "--" ends its own options,
  // so flags such as -init go to the server.
  const std::vector<std::string> asWeb = {"setpriv", "--reuid=zund-vpn", "--regid=zund-vpn", "--clear-groups",
                                          "--"};
  // Only the parent directory is made and handed to the account. The state directory itself must
  // not exist yet, as its absence afterwards shows that the refused runs wrote nothing.
  const std::string state = "/run/zund-web-cli/state";
  fs::create_directories("/run/zund-web-cli");
  ::chown("/run/zund-web-cli", webUid(), webGid());
  struct Case {
    bool root;
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // Status 1 is for a run that is refused, 2 for a flag the program does not know, and 0 for the
  // help text.
  const std::vector<Case> cases = {
      {true, {"-init", "-state-dir", state}, 1, "must run as unprivileged service user"},
      {true, {"-state-dir", state}, 1, "must run as unprivileged service user"},
      {false, {"-init", "-state-dir", state, "extra"}, 1, "unexpected arguments"},
      {false, {"-no-such-flag"}, 2, "Usage of"},
      {false, {"-h"}, 0, "Privileged runtime Unix socket"},
  };
  for (const auto& c : cases) {
    // The test itself runs as root, so the root cases start the program directly and the others go
    // through setpriv.
    std::vector<std::string> argv = c.root ? std::vector<std::string>{} : asWeb;
    argv.push_back(bin);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::run(argv);
    EXPECT_EQ(r.exitCode, c.status) << c.args.front() << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.text)) << c.args.front();
  }
  EXPECT_FALSE(fs::exists(state)) << "a refused -init writes nothing";

  std::vector<std::string> init = asWeb;
  init.insert(init.end(), {bin, "-init", "-state-dir", state});
  ASSERT_EQ(testsupport::run(init).exitCode, 0);
  // With the certificate gone from an otherwise complete state directory, the start has to fail,
  // and the message has to name the missing file.
  fs::remove(state + "/server.crt");
  std::vector<std::string> serve = asWeb;
  serve.insert(serve.end(), {bin, "-state-dir", state, "-audit-dir", "/run/zund-web-cli/audit", "-listen",
                             "127.0.0.1:10002"});
  auto r = testsupport::run(serve);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, HasSubstr("server.crt"));
}

// The service reads admin.json only at its start: a reset while it runs would
// be lost (a watchdog may start it again at any time), so it is refused.
// The root-only copy of the initial password goes once it is changed.
TEST_F(WebServerTest, AResetIsRefusedWhileTheServerRunsAndAChangedPasswordRemovesItsCopy) {
  const std::string bin = testsupport::webServerPath();
  const std::string state = "/var/lib/zund-vpn-server/state";
  const std::string copy = "/var/lib/zund-vpn-server/initial-password";
  const std::vector<std::string> reset = {"setpriv",
                                          "--reuid=zund-vpn",
                                          "--regid=zund-vpn",
                                          "--clear-groups",
                                          "--",
                                          bin,
                                          "-reset-initial-password",
                                          "-state-dir",
                                          state};
  // Declared outside the block, so the contents saved while the server ran can still be compared
  // after it has stopped.
  std::string admin;
  {
    WebServer server({"-initial-password-file", copy});
    // The copy is written by root with mode 0600. Its removal further down does not need access to
    // the file: Unix asks for write permission on the directory that holds it.
    testsupport::writeFile(copy, server.initialPassword() + "\n", 0600);
    admin = readFile(state + "/admin.json");

    auto refused = testsupport::run(reset);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(
        refused.output,
        HasSubstr(
            "STATE_IN_USE: the web server is running; stop zund-vpn-watchdog and zund-vpn-server first"));
    EXPECT_EQ(readFile(state + "/admin.json"), admin) << "a refused reset writes nothing";

    Browser browser(server);
    ASSERT_EQ(browser.login("admin", server.initialPassword()).status, 200);
    EXPECT_TRUE(fs::exists(copy)) << "a sign-in leaves the copy";
    ASSERT_EQ(
        browser
            .post("/api/password",
                  common::json::Value{{"current", server.initialPassword()}, {"next", kNewPassword}}.dump())
            .status,
        200);
    EXPECT_FALSE(fs::exists(copy)) << "the changed password's copy is gone";
    // The same reset command is run again below and can succeed only once the server no longer
    // uses the state directory.
    server.stop();
  }

  auto done = testsupport::run(reset);
  ASSERT_EQ(done.exitCode, 0) << done.output;
  // The new password is the first line of the command's output; anything after the first line
  // break is not part of it.
  const std::string password = done.output.substr(0, done.output.find('\n'));
  EXPECT_NE(readFile(state + "/admin.json"), admin);
  WebServer again;
  Browser browser(again);
  // The reset replaces the password chosen by the user, and the new one is again an initial
  // password that has to be changed.
  EXPECT_EQ(browser.login("admin", kNewPassword).status, 401);
  ASSERT_EQ(browser.login("admin", password).status, 200);
  EXPECT_EQ(browser.get("/api/session").json()["must_change"], true);
}

TEST_F(WebServerTest, RelaysTheDaemonsAnswersAndMasksWhatIsUnusable) {
  // Declared before the daemon, whose script sets it: the daemon's destructor joins its thread
  // before this goes away.
  std::atomic<bool> cancelled{false};
  // Picks the answer by the action in the envelope, so one daemon covers every kind of reply: a
  // good view, two errors with a code, two bodies the web server cannot pass on, and a call that
  // hangs.
  FakeDaemon daemon([&](const common::json::Value& envelope, common::HttpRequest& r) {
    const std::string action = envelope["mutation"]["action"];
    if (action == "status") return FakeDaemon::answer(200, R"({"revision":7,"servers":{}})");
    if (action == "server-create") return FakeDaemon::answer(400, R"({"error":"STALE_REVISION"})");
    if (action == "server-delete") return FakeDaemon::answer(404, R"({"error":"INVALID_REQUEST"})");
    // Well-formed JSON, but with a string of 5 << 20, or 5,242,880, characters, so it is its size
    // that makes it unusable.
    if (action == "route-status") return FakeDaemon::answer(200, "[\"" + std::string(5 << 20, 'x') + "\"]");
    if (action == "client-export") return FakeDaemon::answer(200, "not json");
    // "server-restart": never answers; ends when the web server hangs up.
    while (!r.context.done()) std::this_thread::sleep_for(20ms);
    cancelled = true;
    return FakeDaemon::answer(200, "{}");
  });
  WebServer server({"-runtime-socket", daemon.socket()});
  Browser browser(server);
  browser.signIn(server);
  EXPECT_EQ(browser.get("/api/health").json()["stage"], "wireguard");

  Reply status = browser.get("/api/runtime");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"revision":7,"servers":{}})") << "the daemon's bytes, unchanged";
  // The latest envelope is that of the status read above. Around the requested action the web
  // server puts who is asking and what they may do; the browser sent neither in its request.
  const auto envelope = daemon.envelopes().back();
  EXPECT_EQ(envelope["actor"], "admin");
  EXPECT_EQ(envelope["access"]["capabilities"], common::json::Value::parse(R"(["admin.full"])"));

  struct Case {
    std::string action;
    std::string code;
  };
  // The codes the daemon gives itself pass through, while the oversized and the malformed reply
  // both become RUNTIME_UNAVAILABLE. The browser sees status 400 in all four cases, even where the
  // daemon said 404.
  for (const auto& c : std::vector<Case>{{"server-create", "STALE_REVISION"},
                                         {"server-delete", "INVALID_REQUEST"},
                                         {"route-status", "RUNTIME_UNAVAILABLE"},
                                         {"client-export", "RUNTIME_UNAVAILABLE"}}) {
    Reply r = browser.post("/api/runtime", R"({"action":")" + c.action + R"(","revision":3})");
    EXPECT_EQ(r.status, 400) << c.action;
    EXPECT_EQ(r.error(), c.code) << c.action;
  }
  // The last envelope is that of "client-export", and it carries the revision 3 that the browser
  // sent.
  EXPECT_EQ(daemon.envelopes().back()["mutation"]["revision"], 3);
  EXPECT_EQ(browser.post("/api/runtime", R"({"action":"status","unknown":1})").error(), "INVALID_REQUEST");

  // The browser goes away while the daemon works: the call to it ends too.
  std::vector<std::string> argv = {"curl",
                                   "-s",
                                   "--cacert",
                                   WebServer::certificate(),
                                   "--max-time",
                                   "1",
                                   "-H",
                                   "Cookie: brenix_vpn_session=" + browser.cookie(),
                                   "-H",
                                   "Origin: " + server.origin(),
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data",
                                   R"({"action":"server-restart"})",
                                   server.origin() + "/api/runtime"};
  // curl gives up after one second and closes its connection. That counts as a failure for curl,
  // so its exit status is not looked at.
  testsupport::run(argv);
  EXPECT_TRUE(testsupport::waitUntil([&] { return cancelled.load(); }, 20'000ms));
}

TEST_F(WebServerTest, BackupsDownloadOnceAndUploadsAreStoredOrRefusedWhole) {
  std::atomic<int> verdict{0};  // 0: accepted, 1: checksum mismatch
  // The daemon's verdict follows the variable, so the test can switch from accepted to refused
  // between two uploads.
  FakeDaemon daemon([&](const common::json::Value&, common::HttpRequest&) {
    if (verdict == 1) return FakeDaemon::answer(400, R"({"error":"BACKUP_CHECKSUM_MISMATCH"})");
    return FakeDaemon::answer(200, R"({"backup":{"schema":1,"files":2}})");
  });
  WebServer server({"-runtime-socket", daemon.socket()});
  Browser browser(server);
  browser.signIn(server);

  // The test plays the daemon's part in an export: it leaves an archive named after the token in a
  // directory that the web account owns and may therefore delete from.
  const std::string exports = std::string(kBase) + "/exports";
  fs::create_directories(exports);
  ::chown(exports.c_str(), webUid(), webGid());
  ::chmod(exports.c_str(), 0700);
  const std::string token(32, 'A');
  const std::string archive = exports + "/" + token + ".tar.gz";
  { std::ofstream(archive) << "archive bytes"; }
  ::chown(archive.c_str(), webUid(), webGid());

  Reply download = browser.get("/api/backup/download?token=" + token);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, "archive bytes");
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"zund-vpn-backup.tar.gz\"");
  // The first download used the token up: the second finds nothing, and the archive is gone from
  // the disk.
  EXPECT_EQ(browser.get("/api/backup/download?token=" + token).error(), "BACKUP_NOT_FOUND");
  EXPECT_FALSE(fs::exists(archive));
  // A token has 32 characters. Two of these are one too short and one too long; the other two have
  // the right length but end in a character that is not allowed.
  for (const std::string& bad :
       {std::string(31, 'A'), std::string(33, 'A'), std::string(31, 'A') + "=", std::string(31, 'A') + "."}) {
    Reply r = browser.get("/api/backup/download?token=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.error(), "INVALID_REQUEST") << bad;
  }

  const std::string restore = std::string(kBase) + "/restore";
  const std::string gzip = "Content-Type: application/gzip";
  // The server stores the body as incoming.tar.gz, has the daemon check it and passes the daemon's
  // answer on.
  Reply stored = browser.request("POST", "/api/backup/restore-preview", "gzip bytes", {gzip});
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json()["backup"]["files"], 2);
  struct stat st {};
  ASSERT_EQ(::stat((restore + "/incoming.tar.gz").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the comparison
  // rules those out too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, webUid());
  EXPECT_EQ(readFile(restore + "/incoming.tar.gz"), "gzip bytes");
  // A parameter after the type is enough for a refusal: the content type has to match as a whole.
  EXPECT_EQ(
      browser.request("POST", "/api/backup/restore-preview", "x", {"Content-Type: application/gzip; a=b"})
          .error(),
      "BACKUP_FILE_REQUIRED");

  verdict = 1;
  Reply hostile = browser.request("POST", "/api/backup/restore-preview", "hostile bytes", {gzip});
  EXPECT_EQ(hostile.status, 400);
  EXPECT_EQ(hostile.error(), "BACKUP_CHECKSUM_MISMATCH");
  // The accepted upload was stored under this same name, so its copy must be gone as well.
  EXPECT_FALSE(fs::exists(restore + "/incoming.tar.gz")) << "a refused archive is not kept";

  // A copy that cannot be written whole is no valid archive, and leaves nothing behind.
  testsupport::mustRun(
      {"mount", "-t", "tmpfs", "-o",
       "size=64k,mode=0700,uid=" + std::to_string(webUid()) + ",gid=" + std::to_string(webGid()), "tmpfs",
       restore});
  // One mebibyte cannot fit into the 64 KiB file system just mounted over the directory, so the
  // write fails part of the way through. The mount belongs to the web account, so permissions are
  // not the reason, and it starts out empty, so a file found afterwards would come from this
  // upload.
  Reply full = browser.request("POST", "/api/backup/restore-preview", std::string(1 << 20, 'z'),
                               {"Content-Type: application/octet-stream"});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.error(), "BACKUP_INVALID");
  EXPECT_TRUE(fs::is_empty(restore)) << "no temporary file stays";
}

TEST_F(WebServerTest, CreatesAServerThroughTheRealDaemon) {
  testsupport::mustRun({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan0-peer"});
  testsupport::mustRun({"ip", "addr", "add", "192.0.2.1/24", "dev", "wan0"});
  testsupport::mustRun({"ip", "link", "set", "wan0", "up"});
  // The catalog is the web server's: one group for the server to use.
  const std::string state = std::string(kBase) + "/state";
  fs::create_directories(state);
  {
    std::ofstream(state + "/policy.json")
        << R"({"schema":1,"revision":0,"groups":{"office":{"id":"office","name":"Office","entries":"203.0.113.0/24","uplink_id":""}},"profiles":{}})";
  }
  // The test creates these as root, and the web server has to read and replace them under its own
  // account.
  for (const std::string& p : {std::string(kBase), state, state + "/policy.json"})
    ::chown(p.c_str(), webUid(), webGid());
  ::chmod(state.c_str(), 0700);
  ::chmod((state + "/policy.json").c_str(), 0600);

  testsupport::TempDir logs;
  testsupport::BackgroundProcess daemon({testsupport::daemonPath()}, logs.path() / "daemon.log");
  const std::string socket = "/run/zund-vpn-runtime/api.sock";
  // Waits until the socket takes a connection, as its file alone does not show that somebody is
  // listening. The wait ends early if the daemon exits.
  ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::connects(socket) || !daemon.running(); },
                                     testsupport::kDaemonStartLimit))
      << daemon.output();
  WebServer server({"-runtime-socket", socket});
  Browser browser(server);
  browser.signIn(server);

  const std::string create =
      R"({"action":"server-create","revision":0,"server":{"input":{"name":"wg0","transport":"wireguard",)"
      R"("listen_port":51820,"wan_interfaces":["wan0"],"server_address":"10.8.0.1/24","client_network":"10.8.0.0/24",)"
      R"("published_endpoint":"192.0.2.1:51820","access_destinations":["203.0.113.0/24"]},)"
      R"("defaults":{"group_ids":["office"]},"autostart":false}})";
  Reply created = browser.post("/api/runtime", create);
  EXPECT_EQ(created.status, 200) << created.body << daemon.output();
  EXPECT_EQ(created.json(), common::json::Value::parse(R"({"ok":true})"));
  // The first request moved the revision on, so the identical one is now stale and is refused for
  // that.
  Reply again = browser.post("/api/runtime", create);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.error(), "STALE_REVISION");
  Reply status = browser.get("/api/runtime");
  ASSERT_EQ(status.status, 200);
  // The request names no owner: it comes from the account of the session.
  EXPECT_EQ(status.json()["servers"]["wg0"]["owner"], "admin");
}

// The descriptor limits of this process, and so of the server it starts;
// put back at the end.
class DescriptorLimits {
 public:
  // A child process inherits these limits when it starts, so this has to be built before the
  // WebServer it is meant for. A constructor that throws has changed nothing, so nothing needs
  // putting back.
  DescriptorLimits(rlim_t soft, rlim_t hard) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit set{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &set) != 0) throw std::runtime_error("setrlimit");
  }
  // Raising a lowered hard limit again needs privileges, which the test has as root.
  ~DescriptorLimits() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  static rlim_t hard() {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_max;
  }

 private:
  rlimit saved_{};
};

// Whether the server has closed its side of every connection to it: what it
// closed no longer counts against its cap.
bool serverHoldsNoConnections() {
  // Filtering on source port 10000 leaves the server's ends of the connections. Close-wait is
  // included because there the client has closed but the server has not yet, and the connection
  // still takes a place.
  const auto r = testsupport::run(
      {"ss", "-tanH", "state", "established", "state", "close-wait", "sport", "=", ":10000"});
  return r.output.find_first_not_of(" \n") == std::string::npos;
}

// Whether the server has read every byte sent to it: none is left in its
// receive queues or in the senders' queues.
bool serverReadAllSent(const std::vector<std::unique_ptr<RawTls>>& senders) {
  for (const auto& s : senders) {
    int unsent = 0;
    // SIOCOUTQ counts the bytes that the other end has not acknowledged. This check has to come
    // before the one on the receive queues: once it is zero the bytes have arrived, so an empty
    // receive queue means that they were read. The other way round, bytes still on their way could
    // be missed.
    if (::ioctl(s->fd(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  }
  std::istringstream rows(testsupport::run({"ss", "-tnH", "sport", "=", ":10000"}).output);
  // The second column is the receive queue. Connections already read to the end show 0 there.
  for (std::string state, received, rest; rows >> state >> received && std::getline(rows, rest);)
    if (received != "0") return false;
  return true;
}

// The request line and headers of a signed-in restore upload of `length` bytes.
std::string restoreUploadHead(const WebServer& server, Browser& browser, size_t length) {
  // Ends with the blank line, so a caller can put body bytes right behind it or stop there and
  // leave the server waiting for them.
  return "POST /api/backup/restore-preview HTTP/1.1\r\nHost: 127.0.0.1:10000\r\n"
         "Origin: " +
         server.origin() + "\r\nCookie: brenix_vpn_session=" + browser.cookie() +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// The next whole reply on a keep-alive connection (or what came before it closed).
// The head is parsed once it is in, and the body only once it is whole: a
// large body read a record at a time costs its length, not its square.
Reply readReply(RawTls& conn) {
  // The bytes so far, and the length of the whole reply once the head is known. A reply shorter
  // than what was read loses the excess, so a caller sends one request at a time and reads its
  // answer before the next.
  std::string raw;
  std::optional<size_t> whole;
  for (;;) {
    if (!whole) {
      const size_t end = raw.find("\r\n\r\n");
      const std::string length =
          end == std::string::npos ? "" : parseReply(raw.substr(0, end + 4)).header("content-length");
      // If the blank line starts at offset 196 and the length is 13, the reply is whole at 196 + 4
      // + 13 = 213 bytes. Without a Content-Length this stays unset and the reply is read until
      // the connection closes.
      if (!length.empty()) whole = end + 4 + std::stoul(length);
    }
    if (whole && raw.size() >= *whole) return parseReply(raw);
    const std::string more = conn.readUntilClosed(1);
    // Nothing more came, so what there is gets parsed; an empty text gives a reply with the
    // default status, which the callers' checks do not take for a 200.
    if (more.empty()) return parseReply(raw);
    raw += more;
  }
}

TEST_F(WebServerTest, RaisesItsDescriptorLimitAndRefusesConnectionsPastItsCap) {
  const rlim_t hard = DescriptorLimits::hard();
  ASSERT_GT(hard, 300u);
  {
    // The soft limit is set below the hard one so that the server has something to raise. With a
    // hard limit of 4096 it starts at 1024 and has to report "descriptor limit 4096 (raised from
    // 1024)"; with 1024 the two are equal and nothing is raised.
    DescriptorLimits limits(hard < 1024 ? 300 : 1024, hard);
    WebServer server;
    const std::string raised = hard < 1024 ? " (raised from 300)" : hard == 1024 ? "" : " (raised from 1024)";
    EXPECT_THAT(server.process().output(),
                HasSubstr("descriptor limit " + std::to_string(hard) + raised + "\n"));
    EXPECT_THAT(
        server.process().output(),
        HasSubstr("serving at most " + std::to_string(common::connectionCap(hard, 64)) + " connections\n"));
  }

  // 300 descriptors leave 75 connections: a quarter, under the reserve.
  fs::remove_all(std::string(kBase) + "/state");  // a fresh initial password
  // The block above has put the old limits back by now, so this one saves the real ones. With soft
  // and hard both at 300 the server cannot raise anything.
  DescriptorLimits limits(300, 300);
  WebServer server;
  EXPECT_THAT(server.process().output(), HasSubstr("descriptor limit 300\n"));
  ASSERT_THAT(server.process().output(), HasSubstr("serving at most 75 connections\n"));
  Browser browser(server);
  ASSERT_EQ(browser.login("admin", server.initialPassword()).status, 200);
  // A connection still open from the start or from the sign-in would take one of the 75 places and
  // upset the count below.
  ASSERT_TRUE(testsupport::waitUntil(serverHoldsNoConnections)) << "the start-up probes are closed";
  // Signed-in browsers' keep-alive connections, from addresses that each
  // hold no more than their share of the cap (9): none of them makes room.
  const std::string session =
      "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:10000\r\nCookie: brenix_vpn_session=" + browser.cookie() +
      "\r\n\r\n";
  std::vector<std::unique_ptr<RawTls>> served;
  for (int i = 0; i < 75; ++i) {
    const std::string source = "127.0.0." + std::to_string(10 + i / 9);
    served.push_back(std::make_unique<RawTls>(10000, source.c_str()));
    ASSERT_TRUE(served.back()->send(session)) << i;
    // Reading the answer before opening the next connection makes sure that this one has its place
    // and belongs to a session.
    ASSERT_EQ(readReply(*served.back()).status, 200) << i;
  }
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:10000\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    // A new address that holds nothing itself: it is refused because the cap is full of
    // connections with a session, not because of its own share. The refusal is a whole HTTP reply
    // over TLS, followed by the close.
    RawTls refused(10000, "127.0.0.30");
    ASSERT_TRUE(refused.send(health));
    const Reply r = parseReply(refused.readUntilClosed());
    EXPECT_EQ(r.status, 503) << i;
    EXPECT_EQ(r.error(), "TOO_MANY_CONNECTIONS") << i;
    expectSecurityHeaders(r, "refused connection");
    EXPECT_TRUE(refused.closed()) << i;
  }
  for (auto& conn : served) {
    ASSERT_TRUE(conn->send(session));
    EXPECT_EQ(readReply(*conn).status, 200) << "a served connection is kept";
  }
}

// Server-side connections established with a peer address.
size_t connectionsFrom(const std::string& address) {
  // The -H option leaves out the heading, so each line break stands for one connection.
  const auto r =
      testsupport::run({"ss", "-tnH", "state", "established", "sport", "=", ":10000", "dst", address});
  return static_cast<size_t>(std::count(r.output.begin(), r.output.end(), '\n'));
}

// The server's resident memory in KiB.
size_t residentKiB(pid_t pid) {
  // The line looks like "VmRSS:    5120 kB". The label is six characters long, and stoul skips the
  // spaces before the number and stops at the unit. Without such a line the result is 0.
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// A whole request without a cookie. Its connection stays open afterwards but belongs to no
// session.
constexpr const char* kHealth = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:10000\r\n\r\n";

TEST_F(WebServerTest, OneAddressHoldsItsShareOfTheRealCapAndSignInsFromOthersAreAnswered) {
  const rlim_t hard = DescriptorLimits::hard();
  // Below this the server's cap could be under 1024, and the counts in this test would not hold.
  if (hard < 8192) GTEST_SKIP() << "the usual cap needs more descriptors than " << hard;
  DescriptorLimits limits(hard, hard);
  WebServer server;
  ASSERT_THAT(server.process().output(), HasSubstr("serving at most 1024 connections\n"));
  ASSERT_TRUE(testsupport::waitUntil(serverHoldsNoConnections));
  // One address may hold an eighth of the cap: 128 connections.
  constexpr size_t kShare = 1024 / 8;

  // One address opens 1,100 TLS connections with a request on each...
  std::vector<std::unique_ptr<RawTls>> held;
  for (int i = 0; i < 1100; ++i) {
    auto conn = RawTls::open(10000, "127.0.0.2");
    // Only a connection that got its answer counts as held. The others are closed when conn goes
    // out of scope, so they do not stay on the client's side either.
    if (conn && conn->send(kHealth) && readReply(*conn).status == 200) held.push_back(std::move(conn));
  }
  EXPECT_EQ(held.size(), kShare);
  // ...and 1,100 that never begin TLS; past 32 they are closed at once.
  std::vector<int> bare;
  for (int i = 0; i < 1100; ++i) bare.push_back(RawTls::connectFrom("127.0.0.3", 10000));
  ASSERT_TRUE(testsupport::waitUntil([] { return connectionsFrom("127.0.0.3") <= 32; }))
      << connectionsFrom("127.0.0.3");
  Browser browser(server);
  EXPECT_EQ(browser.login("admin", server.initialPassword()).status, 200);

  // Eight addresses that hold their whole share of idle keep-alive
  // connections fill the cap: a sign-in from a ninth is still answered.
  for (int a = 0; a < 8; ++a) {
    const std::string source = "127.0.1." + std::to_string(a + 1);
    // Eight times 128 is the whole cap of 1024, beside what the earlier addresses still hold. The
    // number that gets through is not checked; what matters is the sign-in after it, for which an
    // idle connection without a session has to make room.
    for (size_t i = 0; i < kShare; ++i) {
      auto conn = RawTls::open(10000, source.c_str());
      if (conn && conn->send(kHealth) && readReply(*conn).status == 200) held.push_back(std::move(conn));
    }
  }
  Browser other(server);
  EXPECT_EQ(other.login("admin", server.initialPassword()).status, 200);
  for (int fd : bare) ::close(fd);
}

TEST_F(WebServerTest, BodiesWithoutASessionHoldNoMemory) {
  WebServer server;
  ASSERT_TRUE(testsupport::waitUntil(serverHoldsNoConnections));
  // Measured once the start-up connections are gone, as the figure that the later measurement is
  // compared with.
  const size_t idle = residentKiB(server.process().pid());
  // 1,000 sign-ins declaring 512 KiB, each sending 500 KB and stopping, from
  // ten addresses: refused by their length, unread.
  const std::string head =
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:10000\r\nOrigin: " + server.origin() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(512 << 10) + "\r\n\r\n";
  // Less than the declared 512 << 10 = 524,288 bytes, so a body never becomes complete and the
  // server has to answer without its end.
  const std::string part(500'000, 'x');
  std::vector<std::unique_ptr<RawTls>> senders;
  for (int i = 0; i < 1000; ++i) {
    const std::string source = "127.0.2." + std::to_string(1 + i / 100);
    senders.push_back(std::make_unique<RawTls>(10000, source.c_str()));
    ASSERT_TRUE(senders.back()->send(head));
    senders.back()->send(part);  // cut off by the server
  }
  // A sample is enough: steps of 97 check eleven of the thousand replies.
  for (size_t i = 0; i < senders.size(); i += 97) {
    const Reply r = parseReply(senders[i]->readUntilClosed());
    EXPECT_EQ(r.status, 400) << i;
    EXPECT_EQ(r.error(), "INVALID_REQUEST") << i;
  }
  const size_t attacked = residentKiB(server.process().pid());
  // The senders offered 1,000 times 500,000 bytes, about 488,000 KiB. Growth under 8 MiB shows
  // that the server did not keep them.
  EXPECT_LT(attacked, idle + 8 * 1024) << "idle " << idle << " KiB, attacked " << attacked << " KiB";
  std::cout << "web server: " << idle << " KiB idle, " << attacked
            << " KiB beside 1,000 unread sign-in bodies\n";
  // Closes the thousand connections, so the second part starts without them.
  senders.clear();

  // Sign-in bodies begun and left unfinished: one address may hold 64 KiB
  // of them; one more is refused while another address signs in.
  const std::string small =
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:10000\r\nOrigin: " + server.origin() +
      "\r\nContent-Type: application/json\r\nContent-Length: 8192\r\n\r\n" + std::string(8000, 'x');
  // Each declares 8,192 bytes and sends 8,000, so it stays unfinished. Eight of them declare
  // 65,536 bytes, exactly the 64 KiB an address may hold.
  for (int i = 0; i < 8; ++i) {
    senders.push_back(std::make_unique<RawTls>(10000, "127.0.3.1"));
    ASSERT_TRUE(senders.back()->send(small));
  }
  // The ninth must not overtake the others: it is refused only if the server has already counted
  // all eight.
  ASSERT_TRUE(testsupport::waitUntil([&] { return serverReadAllSent(senders); }));
  RawTls ninth(10000, "127.0.3.1");
  ASSERT_TRUE(ninth.send(small));
  const Reply refused = parseReply(ninth.readUntilClosed());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.error(), "TOO_MANY_CONNECTIONS");
  Browser browser(server);
  EXPECT_EQ(browser.login("admin", server.initialPassword()).status, 200);
}

// The fake daemon accepts everything, so each refusal here is the web server's own.
TEST_F(WebServerTest, UploadsAreJudgedOnTheirHeadersBeforeAByteOfTheirBody) {
  FakeDaemon daemon([](const common::json::Value&, common::HttpRequest&) {
    return FakeDaemon::answer(200, R"({"backup":{"schema":1,"files":2}})");
  });
  WebServer server({"-runtime-socket", daemon.socket()});
  // Two uploads at once, each declaring a whole archive, are answered
  // before their bodies.
  auto refusedOnHeaders = [&](const std::string& name, const std::string& cookie, int status,
                              const std::string& error) {
    std::vector<std::unique_ptr<RawTls>> uploads;
    // The first upload stays open while the second is sent, so the two do overlap.
    for (int i = 0; i < 2; ++i) {
      uploads.push_back(std::make_unique<RawTls>(10000));
      std::string head =
          "POST /api/backup/restore-preview HTTP/1.1\r\nHost: 127.0.0.1:10000\r\nOrigin: " + server.origin() +
          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(64 << 20) +
          "\r\n";
      if (!cookie.empty()) head += "Cookie: brenix_vpn_session=" + cookie + "\r\n";
      // The blank line ends the headers and no body byte follows. A server that waited for the
      // body would leave readReply() without an answer.
      EXPECT_TRUE(uploads.back()->send(head + "\r\n"));
      const Reply r = readReply(*uploads.back());
      EXPECT_EQ(r.status, status) << name;
      EXPECT_EQ(r.error(), error) << name;
      expectSecurityHeaders(r, name);
    }
  };
  Browser initial(server);
  // Signed in, but with the initial password, so the session exists and may still not upload.
  ASSERT_EQ(initial.login("admin", server.initialPassword()).status, 200);
  refusedOnHeaders("a password still to change", initial.cookie(), 403, "PASSWORD_CHANGE_REQUIRED");

  Browser admin(server), reader(server);
  admin.signIn(server);
  ASSERT_EQ(admin
                .post("/api/accounts",
                      R"({"action":"create","revision":0,"username":"reader","password":"Reader-pass1",)"
                      R"("access":{"capabilities":["servers.read"],"scope":{"mode":"all"}}})")
                .status,
            200);
  // The reader's account has just the capability servers.read, which gives a valid session without
  // the right to restore.
  ASSERT_EQ(reader.login("reader", "Reader-pass1").status, 200);
  struct Case {
    std::string name, cookie;
    int status;
    std::string error;
  };
  // The unknown session has 64 characters from the right alphabet, so it looks like a real cookie
  // and fails only because no session has it.
  for (const Case& c : std::vector<Case>{{"no cookie", "", 401, "UNAUTHORIZED"},
                                         {"an unknown session", std::string(64, 'a'), 401, "UNAUTHORIZED"},
                                         {"no administrator", reader.cookie(), 403, "FORBIDDEN"}}) {
    refusedOnHeaders(c.name, c.cookie, c.status, c.error);
    // Meanwhile an administrator's upload is stored.
    const Reply stored = admin.request("POST", "/api/backup/restore-preview", std::string(5 << 20, 'g'),
                                       {"Content-Type: application/gzip"});
    // The places for uploads must not be taken up by the refused ones; otherwise this upload would
    // have no room.
    EXPECT_EQ(stored.status, 200) << c.name << " " << stored.body;
  }
}

TEST_F(WebServerTest, UploadsPastWhatTheServerHoldsAtOnceAreRefusedWhileTheOthersComplete) {
  FakeDaemon daemon([](const common::json::Value&, common::HttpRequest&) {
    return FakeDaemon::answer(200, R"({"backup":{"schema":1,"files":2}})");
  });
  WebServer server({"-runtime-socket", daemon.socket()});
  Browser browser(server);
  browser.signIn(server);
  constexpr size_t kArchive = 64 << 20;  // the largest restore archive
  const std::string head = restoreUploadHead(server, browser, kArchive);
  // Taken after the sign-in, so the memory used for that is not put down to the uploads.
  const size_t idle = residentKiB(server.process().pid());
  // The server writes two uploads at once. Two stop 8 MiB short of their
  // end...
  constexpr size_t kTail = 8 << 20;
  // Made before a connection opens: its header is due as soon as it has.
  const std::string front = head + std::string(kArchive - kTail, 'a');
  // Kept back until the third upload has been refused; sending it then completes the first two.
  const std::string tail(kTail, 'a');
  std::vector<std::unique_ptr<RawTls>> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<RawTls>(10000));
    ASSERT_TRUE(uploads.back()->send(front));
  }
  // Once all that was sent has been read, both uploads are under way and hold their places, which
  // is what the third one has to run into.
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return serverReadAllSent(uploads); }, testsupport::Duration(30'000)));
  const size_t writing = residentKiB(server.process().pid());
  // The server has taken 56 MiB from each of the two, 112 MiB in all. If it kept them in memory it
  // would grow by far more than the 8 MiB allowed here.
  EXPECT_LT(writing, idle + 8 * 1024)
      << "written as they arrive: idle " << idle << " KiB, " << writing << " KiB";
  std::cout << "web server: " << idle << " KiB idle, " << writing << " KiB while two uploads are written\n";

  // ...and a third is answered at once. It stops sending when the answer
  // comes, as a browser does.
  RawTls third(10000);
  ASSERT_TRUE(third.send(head));
  const std::string piece(64 << 10, 'c');
  // Counts whole pieces of 64 KiB. The loop ends when the answer begins to arrive or a send fails,
  // because the server may cut the connection while the client is still writing.
  size_t sent = 0;
  while (sent < kArchive && !third.answered() && third.send(piece)) sent += piece.size();
  // Includes the first bytes of the answer, which answered() may already have taken off the
  // connection.
  const Reply refused = parseReply(third.readUntilClosed());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.error(), "UPLOADS_BUSY");
  expectSecurityHeaders(refused, "refused upload");
  EXPECT_LT(sent, kArchive) << "the server never held the whole third archive";
  EXPECT_THAT(server.process().output(), HasSubstr("refusing a request"));

  for (auto& upload : uploads) {
    // The two uploads lost nothing to the refused one: with their missing 8 MiB they complete and
    // are accepted.
    ASSERT_TRUE(upload->send(tail));
    const Reply r = readReply(*upload);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  size_t checked = 0;
  // Each comparison adds 0 or 1. A count of two also shows that the refused upload never got as
  // far as the daemon.
  for (const auto& envelope : daemon.envelopes())
    checked += envelope["mutation"]["action"] == "backup-validate";
  EXPECT_EQ(checked, 2u) << "both whole uploads reached the restore check";
}

TEST_F(WebServerTest, ASignInIsServedWhileUploadsFillWhatTheServerHolds) {
  FakeDaemon daemon([](const common::json::Value&, common::HttpRequest&) {
    return FakeDaemon::answer(200, R"({"backup":{"schema":1,"files":2}})");
  });
  WebServer server({"-runtime-socket", daemon.socket()});
  Browser browser(server);
  browser.signIn(server);
  constexpr size_t kArchive = 64 << 20;
  const std::string head = restoreUploadHead(server, browser, kArchive);
  // Two archives short of their last byte take every upload's place. Made
  // before a connection opens: its header is due as soon as it has.
  const std::string unfinished = head + std::string(kArchive - 1, 'a');
  std::vector<std::unique_ptr<RawTls>> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<RawTls>(10000));
    ASSERT_TRUE(uploads.back()->send(unfinished));
  }
  // Both archives have arrived but for one byte each, so their uploads are held at their fullest
  // when the sign-in comes.
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return serverReadAllSent(uploads); }, testsupport::Duration(30'000)));

  // Uploads being written hold nothing a sign-in needs.
  Browser second(server);
  const Reply login = second.login("admin", kNewPassword);
  EXPECT_EQ(login.status, 200) << login.body;

  // No other route reads a body of an upload's size: it is refused by its
  // length, unread, with the route's own answer to a body past its limit.
  RawTls large(10000);
  // Just the header with the large length is sent. The answer comes although no body follows,
  // which shows that the length alone decides.
  ASSERT_TRUE(large.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:10000\r\nOrigin: " + server.origin() +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kArchive) +
                         "\r\n\r\n"));
  const Reply refused = parseReply(large.readUntilClosed());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.error(), "INVALID_REQUEST");
}

// ---- the server under a crowd ----

long msSince(std::chrono::steady_clock::time_point begin) {
  // Uses the steady clock, so a change of the system's time does not distort the figures.
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
          .count());
}

// Keeps sending one byte a second on every connection until destroyed.
class Trickler {
 public:
  // Works on the caller's vector by reference, so the vector must outlive this object and stay
  // unchanged meanwhile. An SSL object may not be used by two threads at once, so nobody else may
  // use these connections either. Failed sends are ignored, as the server may cut any of them.
  explicit Trickler(std::vector<std::unique_ptr<RawTls>>& conns)
      : thread_([&conns](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (auto& c : conns) c->send("x");
            std::this_thread::sleep_for(1s);
          }
        }) {}

 private:
  // Its destructor asks the loop to stop and joins it, which can take up to the rest of a
  // one-second pause.
  std::jthread thread_;
};

std::string sessionRequest(const std::string& path, const std::string& cookie) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:10000\r\nCookie: brenix_vpn_session=" + cookie +
         "\r\n\r\n";
}

TEST_F(WebServerTest, SignInBodiesTrickledFromEightAddressesLeaveASignInFromANinthAnswered) {
  const rlim_t hard = DescriptorLimits::hard();
  if (hard < 8192) GTEST_SKIP() << "the usual cap needs more descriptors than " << hard;
  DescriptorLimits limits(hard, hard);
  WebServer server;
  ASSERT_THAT(server.process().output(), HasSubstr("serving at most 1024 connections\n"));
  // Signs in before the crowd comes, to have a session for the open page.
  Browser admin(server);
  ASSERT_EQ(admin.login("admin", server.initialPassword()).status, 200);
  ASSERT_TRUE(testsupport::waitUntil(serverHoldsNoConnections));
  // The administrator's open page keeps its connection.
  RawTls page(10000, "127.0.0.9");
  ASSERT_TRUE(page.send(sessionRequest("/api/session", admin.cookie())));
  ASSERT_EQ(readReply(page).status, 200);

  // 8 x 128 connections each send a whole sign-in header promising 8,000
  // bytes of body, then trickle it.
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:10000\r\nOrigin: " + server.origin() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 8000\r\n\r\n{";
  std::vector<std::unique_ptr<RawTls>> trickling;
  size_t opened = 0;
  for (int a = 0; a < 8; ++a) {
    const std::string source = "127.0.4." + std::to_string(a + 1);
    for (int i = 0; i < 128; ++i) {
      auto conn = RawTls::open(10000, source.c_str());
      if (conn && conn->send(head)) trickling.push_back(std::move(conn));
    }
    // Not asserted but printed below: the page holds one of the 1,024 places, and the server may
    // already cut some connections.
    opened = trickling.size();
  }
  Trickler trickler(trickling);
  std::cout << "web server: " << opened << " of 1024 trickled sign-ins got a connection\n";

  Browser ninth(server);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ninth.login("admin", server.initialPassword()).status, 200) << "a sign-in from a ninth address";
  std::cout << "web server: a sign-in beside them answered in " << msSince(begin) << " ms\n";
  // The page's connection was opened before the crowd and must still work after it: a connection
  // with a session does not make room for others.
  ASSERT_TRUE(page.send(sessionRequest("/api/session", admin.cookie())));
  EXPECT_EQ(readReply(page).status, 200) << "the signed-in page's connection was kept";
  EXPECT_TRUE(server.process().running());
}

// The status view's daemon call is held until the test lets it go.
class HeldStatus {
 public:
  // Holds just the status action; other actions are answered at once. The call is counted before
  // it waits, so the test can see it while it is held.
  common::HttpResponse operator()(const common::json::Value& envelope) {
    if (envelope["mutation"]["action"] != "status") return FakeDaemon::answer(200, "{}");
    ++calls;
    released_.wait();
    return FakeDaemon::answer(200, R"({"revision":3,"servers":{}})");
  }
  void release() {
    // A promise may be set only once and throws the second time. Both the test and its clean-up
    // call this, so the exchange lets the first one through.
    if (!releasedOnce_.exchange(true)) release_.set_value();
  }
  std::atomic<int> calls{0};

 private:
  std::atomic<bool> releasedOnce_{false};
  std::promise<void> release_;
  // A shared future, because several calls may wait on it at once; after the release, later calls
  // pass without waiting. It is made from the promise and so has to be declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(WebServerTest, RelaysOfOneSessionLeaveWorkersForOthersAndShareOneStatusCall) {
  HeldStatus held;
  FakeDaemon daemon(
      [&](const common::json::Value& envelope, common::HttpRequest&) { return held(envelope); });
  WebServer server({"-runtime-socket", daemon.socket()});
  // Declared after the daemon and the server, so it is destroyed first. If a check ends the test
  // early, the held call is let go before the daemon's destructor waits for its thread.
  struct ReleaseAtEnd {
    HeldStatus& held;
    ~ReleaseAtEnd() { held.release(); }
  } releaseAtEnd{held};
  Browser admin(server);
  admin.signIn(server);

  // One session reads the status on 100 connections at once, 25 an address.
  std::vector<std::unique_ptr<RawTls>> reads;
  for (int i = 0; i < 100; ++i) {
    const std::string source = "127.0.5." + std::to_string(1 + i / 25);
    reads.push_back(std::make_unique<RawTls>(10000, source.c_str()));
    ASSERT_TRUE(reads.back()->send(sessionRequest("/api/runtime", admin.cookie()))) << i;
  }
  // Past the session's share they are answered at once.
  auto answered = [&] {
    // Looks at each connection without waiting. What has arrived is kept on the connection, so
    // counting again and again loses nothing.
    return static_cast<size_t>(
        std::count_if(reads.begin(), reads.end(), [](auto& r) { return r->answered(); }));
  };
  ASSERT_TRUE(testsupport::waitUntil([&] { return answered() >= 96; }, testsupport::Duration(60'000)))
      << answered();
  std::vector<RawTls*> waiting;
  for (auto& r : reads) {
    // Whoever has no answer by now is one of those waiting for the daemon; the pointers stay valid
    // because the vector is not changed any more.
    if (!r->answered()) {
      waiting.push_back(r.get());
      continue;
    }
    const Reply busy = readReply(*r);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.error(), "RUNTIME_BUSY");
  }
  // Of the 100 reads, 96 were turned away, which leaves four places for one session.
  EXPECT_EQ(waiting.size(), 4u);
  EXPECT_EQ(held.calls, 1) << "the waiting reads share one daemon call";

  // Meanwhile another browser signs in and reads its session, and the page loads.
  Browser other(server);
  // The four reads and the daemon's call are still held at this point, so these answers show that
  // other requests have workers left.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(other.login("admin", kNewPassword).status, 200);
  const long signIn = msSince(begin);
  begin = std::chrono::steady_clock::now();
  EXPECT_EQ(other.get("/api/session").status, 200);
  const long session = msSince(begin);
  EXPECT_EQ(other.get("/").status, 200);
  std::cout << "web server: beside 100 status reads of one session, a sign-in answered in " << signIn
            << " ms, another session's GET /api/session in " << session << " ms\n";

  // One release lets the single daemon call return, and its answer has to reach all four waiting
  // reads.
  held.release();
  for (RawTls* r : waiting) {
    const Reply view = readReply(*r);
    EXPECT_EQ(view.status, 200);
    EXPECT_EQ(view.body, R"({"revision":3,"servers":{}})");
  }
  // After the release a new status call no longer blocks, so a refusal here could only mean that
  // the places were still taken.
  EXPECT_EQ(admin.get("/api/runtime").status, 200) << "the session's places came back";
}

// A sign-in over a connection of its own from `source`; the session cookie.
std::string signInFrom(const std::string& source, const WebServer& server, const std::string& password) {
  RawTls conn(10000, source.c_str());
  const std::string body = common::json::Value{{"username", "admin"}, {"password", password}}.dump();
  EXPECT_TRUE(conn.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:10000\r\nOrigin: " + server.origin() +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  const Reply r = readReply(conn);
  const std::string set = r.header("set-cookie");
  const std::string prefix = "brenix_vpn_session=";
  // A failed sign-in gives an empty string; the caller checks for that after its threads have
  // finished.
  if (r.status != 200 || !set.starts_with(prefix)) return "";
  // The value lies between the prefix and the first semicolon: with a prefix of 19 characters and
  // the semicolon at 83, it has the 64 characters of a session.
  return set.substr(prefix.size(), set.find(';') - prefix.size());
}

// The daemon's status view at 100 servers of 100 clients: about 2 MB, one
// at a time, a second each.
class LargeStatus {
 public:
  common::HttpResponse operator()(const common::json::Value& envelope) {
    if (envelope["mutation"]["action"] != "status") return FakeDaemon::answer(200, "{}");
    // Held through the sleep, so calls queue up and a number of them takes at least as many
    // seconds.
    std::lock_guard lock(mu_);
    ++calls;
    std::this_thread::sleep_for(1s);  // the daemon's work, under its lock
    return FakeDaemon::answer(200, view_);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  // Twelve characters before the two million and two after them make 2,000,014 bytes, so a whole
  // view is over the 2,000,000 that the pages check for.
  const std::string view_ = "{\"servers\":\"" + std::string(2'000'000, 's') + "\"}";
};

TEST_F(WebServerTest, FiftyOpenPagesReadingAtThePagesPaceAreAllServed) {
  LargeStatus daemonView;
  FakeDaemon daemon(
      [&](const common::json::Value& envelope, common::HttpRequest&) { return daemonView(envelope); });
  WebServer server({"-runtime-socket", daemon.socket()});
  Browser admin(server);
  admin.signIn(server);
  constexpr int kPages = 50;
  // Sized in advance: each thread writes an element of its own, so no lock is needed.
  std::vector<std::string> cookies(kPages);
  {
    // The threads are joined at the end of this block, so the cookies are complete when they are
    // looked at below. The index is captured by value because the loop goes on changing it.
    std::vector<std::jthread> signIns;
    for (int i = 0; i < kPages; ++i) {
      signIns.emplace_back(
          [&, i] { cookies[i] = signInFrom("127.0.6." + std::to_string(1 + i), server, kNewPassword); });
    }
  }
  for (int i = 0; i < kPages; ++i) ASSERT_FALSE(cookies[i].empty()) << i;

  // Each page reads the status every 10 s over its own keep-alive
  // connection, the pages spread over the first 10 s.
  constexpr int kReads = 4;
  std::atomic<int> served{0};
  std::atomic<long> slowest{0};
  std::mutex mu;
  std::vector<std::string> failures;
  {
    // One start for all pages. The block ends by joining them, after which the failures can be
    // read without the lock.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::jthread> pages;
    for (int i = 0; i < kPages; ++i) {
      pages.emplace_back([&, i] {
        std::unique_ptr<RawTls> conn;
        for (int k = 0; k < kReads; ++k) {
          // Page i does its read k at i * 200 ms + k * 10 s: page 3 does its read 2 at 20.6 s, and
          // the last page begins at 9.8 s. The times are absolute, so a slow read does not push
          // the later ones back. Fifty reads fall into 10 s, but the daemon manages at most ten
          // calls in that time, so the pages can keep up only if reads share calls.
          std::this_thread::sleep_until(start + i * 200ms + k * 10s);
          // Opened for the first read and kept for the others, as a browser's page would.
          if (!conn) conn = RawTls::open(10000, ("127.0.7." + std::to_string(1 + i)).c_str());
          Reply view;
          const auto begin = std::chrono::steady_clock::now();
          // If the connection or the send fails, the view keeps its default status and the read
          // goes down as a failure.
          if (conn && conn->send(sessionRequest("/api/runtime", cookies[i]))) view = readReply(*conn);
          if (view.status == 200 && view.body.size() > 2'000'000) {
            ++served;
            const long took = msSince(begin);
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // `was`: with 900 stored and 1200 measured the loop stores 1200, but if another page
            // has put 1500 there meanwhile, it ends and leaves that.
            for (long was = slowest; was < took && !slowest.compare_exchange_weak(was, took);) {
            }
            continue;
          }
          std::lock_guard lock(mu);
          failures.push_back("page " + std::to_string(i) + " read " + std::to_string(k) + ": " +
                             std::to_string(view.status) + " " + view.body.substr(0, 100));
          // A page stops at its first failure, so it adds one entry at most, and the reads it did
          // not make are missing from the count.
          return;
        }
      });
    }
  }
  EXPECT_THAT(failures, ::testing::IsEmpty());
  // Fifty pages with four reads each: 200 reads.
  EXPECT_EQ(served, kPages * kReads);
  std::cout << "web server: " << served << " status reads of 2 MB by " << kPages << " pages, "
            << daemonView.calls << " daemon calls, the slowest read " << slowest << " ms\n";
}

}  // namespace
