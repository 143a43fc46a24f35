/*
 * Checks what the daemon answers on its socket API, without opening a socket. One test feeds texts
 * straight to operationErrorCode; the others build a request with call() and hand it to ServeHTTP
 * of a started service that knows one server, wg0. Faults are planted in the fake manager and the
 * fake runner, and the tests then compare status, headers and body, down to the final newline.
 */
#include "vpngateway/http.h"

#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vpngateway/service/runtime_fixture_test.h"

namespace vpngateway::testing {
namespace {

using ::testing::EndsWith;

TEST(OperationErrorCode, OnlyCodesLeaveTheDaemon) {
  // The longest text that may still pass: 100 bytes come back unchanged, while the case with one
  // more "A" (101) is replaced.
  const std::string hundred(100, 'A');
  struct Case {
    std::string text, want;
  };
  // Several refused texts hold just one forbidden character, so each check is proved alone: ':' in
  // NETWORK_LINE:3, '/' in a/b, the newline between two codes that would each pass by themselves.
  const std::vector<Case> cases = {
      {"STALE_REVISION", "STALE_REVISION"},
      {hundred, hundred},
      {hundred + "A", "RUNTIME_OPERATION_FAILED"},
      {"SYSTEM_ROUTE_APPLY_FAILED: RUNTIME_COMMAND_FAILED", "RUNTIME_OPERATION_FAILED"},
      {"NETWORK_LINE:3", "RUNTIME_OPERATION_FAILED"},
      {"VPN_RECONCILE_FAILED\nFIREWALL_APPLY_FAILED", "RUNTIME_OPERATION_FAILED"},
      {"open /var/lib/x", "RUNTIME_OPERATION_FAILED"},
      {"a/b", "RUNTIME_OPERATION_FAILED"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(operationErrorCode(c.text), c.want) << c.text;
}

class ServeHTTPTest : public RuntimeFixture {
 protected:
  // The stored state and the manager's listing both name wg0, and both are in place before
  // start(), so the service begins with the two in agreement.
  void SetUp() override {
    RuntimeFixture::SetUp();
    RuntimeState st;
    st.serverMap().emplace("wg0", storedServer("wg0", "alice"));
    writeState(st);
    manager->servers = {listedServer("wg0")};
    manager->clients["wg0"] = {};
    start();
  }

  // Calls ServeHTTP on the caller's thread. An empty type leaves the Content-Type header out
  // altogether, which is how the missing header is tested.
  common::HttpResponse call(std::string method, std::string target, std::string body = "",
                            std::string type = "application/json") {
    common::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (!type.empty()) r.headers.set("Content-Type", type);
    r.body = std::move(body);
    return service->ServeHTTP(r);
  }

  // The actor is pasted in unescaped, so it must not hold a quote or a backslash. The access
  // grants everything, which leaves the actor as the only ground for refusal in the "-bad" case.
  static std::string statusBody(const std::string& actor = "alice") {
    return R"({"actor":")" + actor +
           R"(","access":{"capabilities":["admin.full"],"scope":{"mode":"all"}},"mutation":{"action":"status"}})";
  }
};

TEST_F(ServeHTTPTest, RoutesAndRefusals) {
  const std::string status = statusBody();
  struct Case {
    std::string name, method, target, body, type;
    int wantStatus;
    std::string wantError;  // "" for a success
  };
  // The media type is matched by exact case, with parameters ignored. A known path with the wrong
  // method gets 404, not 405. The limit cases pad the valid body with spaces, which JSON permits
  // after the object: 500000 bytes in total are accepted, and 500001 give 400.
  const std::vector<Case> cases = {
      {"status", "POST", "/operation", status, "application/json", 200, ""},
      {"content type with parameters", "POST", "/operation", status, "application/json; charset=utf-8", 200,
       ""},
      {"query string ignored", "POST", "/operation?x=1", status, "application/json", 200, ""},
      {"text/plain", "POST", "/operation", status, "text/plain", 415, "JSON_REQUIRED"},
      {"no content type", "POST", "/operation", status, "", 415, "JSON_REQUIRED"},
      {"type in other case", "POST", "/operation", status, "Application/JSON", 415, "JSON_REQUIRED"},
      {"undeclared key deep inside", "POST", "/operation",
       R"({"actor":"a","mutation":{"action":"server-create","server":{"input":{"nick":"x"}}}})",
       "application/json", 400, "INVALID_REQUEST"},
      {"two objects", "POST", "/operation", status + status, "application/json", 400, "INVALID_REQUEST"},
      {"trailing text", "POST", "/operation", status + "x", "application/json", 400, "INVALID_REQUEST"},
      {"wrong type", "POST", "/operation", R"({"actor":1})", "application/json", 400, "INVALID_REQUEST"},
      {"empty body", "POST", "/operation", "", "application/json", 400, "INVALID_REQUEST"},
      {"at the limit", "POST", "/operation", status + std::string(500000 - status.size(), ' '),
       "application/json", 200, ""},
      {"one byte over", "POST", "/operation", status + std::string(500001 - status.size(), ' '),
       "application/json", 400, "INVALID_REQUEST"},
      {"dispatcher error", "POST", "/operation", statusBody("-bad"), "application/json", 400, "FORBIDDEN"},
      {"GET operation", "GET", "/operation", "", "", 404, "INVALID_REQUEST"},
      {"POST health", "POST", "/health", "", "", 404, "INVALID_REQUEST"},
      {"HEAD health", "HEAD", "/health", "", "", 404, "INVALID_REQUEST"},
      {"trailing slash", "GET", "/health/", "", "", 404, "INVALID_REQUEST"},
      {"path in other case", "GET", "/Health", "", "", 404, "INVALID_REQUEST"},
      {"GET reconcile", "GET", "/health/reconcile", "", "", 404, "INVALID_REQUEST"},
      {"root", "GET", "/", "", "", 404, "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = call(c.method, c.target, c.body, c.type);
    EXPECT_EQ(w.status, c.wantStatus);
    // These headers and the final newline are required of refusals as well as successes.
    EXPECT_EQ(w.headers.get("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(w.headers.get("Content-Type").value_or(""), "application/json");
    EXPECT_THAT(std::string(w.text()), EndsWith("\n"));
    const auto doc = common::json::parseFirst(w.text());
    // Every success in the table is a status answer, recognised by its revision.
    if (c.wantError.empty()) {
      EXPECT_TRUE(doc.contains("revision"));
    } else {
      // Comparing the whole encoded object also proves that a refusal carries no key besides
      // "error".
      EXPECT_EQ(common::json::encodeValue(doc), R"({"error":")" + c.wantError + R"("})");
    }
  }
}

TEST_F(ServeHTTPTest, BodiesAreJudgedBeforeTheMutexIsTaken) {
  // Held by the test thread, so the requests have to run on threads of their own.
  std::unique_lock busy(service->forTest().mu());  // a long operation in progress
  auto refused =
      std::async(std::launch::async, [&] { return call("POST", "/operation", "{", "application/json"); });
  // The broken body "{" must be refused while the mutex is still held; ten seconds is only a
  // generous bound for a slow machine.
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(refused.get().status, 400);
  auto waiting = std::async(std::launch::async, [&] { return call("POST", "/operation", statusBody()); });
  // A valid request does need the mutex, so it must still be unfinished after 200 ms.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Released before get(), which would otherwise wait for ever.
  busy.unlock();
  EXPECT_EQ(waiting.get().status, 200);
}

TEST_F(ServeHTTPTest, RawErrorTextsNeverLeave) {
  // The manager's and the network half's failures arrive joined.
  manager->reconcile = [] { throw common::Error("VPN_RECONCILE_FAILED"); };
  // The text of this failure has spaces and colons, so the joined error cannot pass as a code even
  // though the manager's half alone would.
  runner->expect("nft", {"--file", testsupport::FakeRunner::kAnyArg})
      .fails(1, "policy.nft:3:1-5: Error: x\n");
  const auto w =
      call("POST", "/operation",
           R"({"actor":"alice","access":{"capabilities":["policies.manage"],"scope":{"mode":"all"}},)"
           R"("mutation":{"action":"reconcile"}})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"RUNTIME_OPERATION_FAILED\"}\n");
}

TEST_F(ServeHTTPTest, HealthBeforeAndAfterACheck) {
  // A plain GET runs no check of its own: before the first one it reports empty fields and null
  // checks.
  auto before = call("GET", "/health");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "{\"checked_at\":\"\",\"state\":\"\",\"checks\":null}\n");

  // Only one of the three checks fails, so the overall state becomes degraded while "runtime"
  // stays ready.
  manager->endpointRoutes = [] { throw common::Error("VPN_ROUTE_FAILED"); };
  auto check = call("POST", "/health/reconcile");
  EXPECT_EQ(check.status, 200) << "whatever the state";
  auto doc = common::json::parseFirst(check.body);
  EXPECT_EQ(doc["state"], "degraded");
  EXPECT_EQ(doc["checks"].size(), 3u);
  EXPECT_EQ(doc["checks"]["runtime"], "ready");
  EXPECT_EQ(doc["checks"]["endpoint_routes"], "degraded");
  // No check has succeeded yet, so the key is left out rather than sent empty.
  EXPECT_FALSE(doc.contains("last_success_at"));
  // GET repeats the stored result of the last check byte for byte.
  EXPECT_EQ(call("GET", "/health").body, check.body);
}

}  // namespace
}  // namespace vpngateway::testing
