// The daemon client against a stand-in daemon on a real Unix socket.
#include "web/runtime_client.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/http.h"
#include "runtimeapi/records.h"
#include "support/tempdir.h"

namespace web {
namespace {

using namespace std::chrono_literals;

// Serves the handler on a thread of its own. Members go in reverse order, so the server is gone
// before the directory that holds its socket file.
class FakeDaemon {
 public:
  explicit FakeDaemon(common::HttpHandler handler) : server_(std::move(handler)) {
    // Listening before the thread starts lets a test connect as soon as the constructor returns.
    server_.listenUnixPath(socket());
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~FakeDaemon() {
    // The close is what makes serve() return, so it comes before the join; a thread still joinable
    // at its destruction would terminate the program.
    server_.close();
    thread_.join();
  }
  std::string socket() const { return (dir_.path() / "api.sock").string(); }

 private:
  testsupport::TempDir dir_;
  common::HttpServer server_;
  std::thread thread_;
};

common::HttpResponse answer(int status, std::string body) {
  common::HttpResponse w;
  w.status = status;
  w.headers.set("Content-Type", "application/json");
  w.body = std::move(body);
  return w;
}

runtimeapi::RuntimeEnvelope statusEnvelope() {
  runtimeapi::RuntimeEnvelope e;
  e.actor = "admin";
  e.access.capabilities = {"admin.full"};
  e.access.scope.mode = "all";
  e.mutation.action = "status";
  return e;
}

// Folds both outcomes into one string, so that a table of cases can compare them: a reply gets the
// prefix "ok:", an Error gives its code.
std::string callCode(const RuntimeClient& client,
                     const common::Context& ctx = common::Context::background()) {
  try {
    return "ok:" + client.Call(ctx, statusEnvelope());
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(RuntimeClientTest, PassesGoodRepliesAndDaemonCodesAndMasksTheRest) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // The last body is valid JSON of 4194304 + 4 bytes, the four being brackets and quotes, so its
  // size alone is what gets it refused.
  const std::vector<Case> cases = {
      {"a JSON reply, byte for byte", 200, "{\"revision\": 4}\n", "ok:{\"revision\": 4}\n"},
      {"a daemon code", 400, R"({"error":"STALE_REVISION"})", "STALE_REVISION"},
      {"a 404 of the daemon", 404, R"({"error":"INVALID_REQUEST"})", "INVALID_REQUEST"},
      {"an error without a code", 400, R"({"error":""})", kRuntimeUnavailable},
      {"an error that is no object", 500, "Internal Server Error", kRuntimeUnavailable},
      {"a 200 that is not JSON", 200, "ready", kRuntimeUnavailable},
      {"a 200 with two documents", 200, "{} {}", kRuntimeUnavailable},
      {"a reply past 4 MiB", 200, "[\"" + std::string(kRuntimeReplyLimit, 'x') + "\"]", kRuntimeUnavailable},
  };
  for (const auto& c : cases) {
    // The handler fills these before it answers, so they can be checked once the call is back.
    std::string seenTarget, seenHost, seenBody;
    FakeDaemon daemon([&](common::HttpRequest& r) {
      seenTarget = r.target;
      seenHost = r.headers.get("Host").value_or("");
      seenBody = r.readAll(1 << 20);
      return answer(c.status, c.body);
    });
    EXPECT_EQ(callCode(RuntimeClient{daemon.socket()}), c.want) << c.name;
    EXPECT_EQ(seenTarget, "/operation") << c.name;
    EXPECT_EQ(seenHost, "runtime") << c.name;
    EXPECT_NE(seenBody.find(R"("mutation":{)"), std::string::npos) << c.name;
  }
}

TEST(RuntimeClientTest, NoDaemonIsUnavailable) {
  testsupport::TempDir dir;
  // The empty path is refused before a connection is tried; the missing file below fails in the
  // connect.
  EXPECT_EQ(callCode(RuntimeClient{}), kRuntimeUnavailable);
  EXPECT_EQ(callCode(RuntimeClient{(dir.path() / "missing.sock").string()}), kRuntimeUnavailable);
}

TEST(RuntimeClientTest, ADaemonThatNeverAnswersIsCutAtTheLimitAndTheCallerCanCancel) {
  // Counts the handlers that saw their request end. It is atomic because server threads raise it
  // while the test reads it.
  std::atomic<int> ended{0};
  FakeDaemon daemon([&](common::HttpRequest& r) {
    r.readAll(1 << 20);  // as the daemon does, before it works
    while (!r.context.done()) std::this_thread::sleep_for(5ms);
    ++ended;
    return answer(200, "{}");
  });
  RuntimeClient client{daemon.socket()};
  client.timeout = 300ms;
  EXPECT_EQ(callCode(client), kRuntimeUnavailable);

  // With the limit back at 60 s, the quick failure below must come from the cancel after 200 ms.
  client.timeout = std::chrono::seconds(60);
  const common::Context ctx = common::Context::background().withCancel();
  std::thread browserLeaves([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  EXPECT_EQ(callCode(client, ctx), kRuntimeUnavailable);
  browserLeaves.join();
  // The daemon may notice a dropped connection later than the client returns: wait up to 500 times
  // 10 ms, 5 s in all.
  for (int i = 0; i < 500 && ended < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 2) << "the daemon sees each abandoned call end";
}

}  // namespace
}  // namespace web
