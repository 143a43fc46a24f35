/*
 * Checks how a status file's content turns into the value the daemon hands on, and whether that
 * value counts as a running restore. A single table drives it: each case puts something at the
 * same path, then the value read from there is encoded and compared as text, so key order and
 * number format are checked too. Locks and the liveness check take no part here.
 */
#include "vpngateway/restore_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace vpngateway {
namespace {

namespace fs = std::filesystem;

const char* kIdle = R"({"phase":"idle","schema":1})";
const char* kInvalid = R"({"error":"RESTORE_STATUS_INVALID","phase":"failed","schema":1})";

// A JSON object of exactly n bytes, its keys in byte order.
std::string objectOfSize(size_t n) {
  // The fixed parts take 29 bytes, 8 in head and 21 in tail, so 65536 gives 65507 letters of
  // padding. n must be at least 29, or the unsigned subtraction wraps round.
  std::string tail = R"(","phase":"complete"})";
  std::string head = R"({"pad":")";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(RestoreState, FileCases) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "status.json";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;  // the encoded answer
    bool running;
  };
  // Exactly at the limit. The case with one byte more appends a space, which JSON allows after a
  // value, so only the size can make it fail.
  const std::string exact = objectOfSize(kRestoreStatusLimit);
  const Case cases[] = {
      {"missing", [] {}, kIdle, false},
      {"running, as the tool writes it",
       [&] {
         testsupport::writeFile(path,
                                R"({"schema":1,"phase":"running","started_at":"2025-03-14T09:30:05.5Z",)"
                                R"("finished_at":"0001-01-01T00:00:00Z"})",
                                0600);
       },
       R"({"finished_at":"0001-01-01T00:00:00Z","phase":"running","schema":1,"started_at":"2025-03-14T09:30:05.5Z"})",
       true},
      {"keys sorted, numbers as doubles, anything passed through",
       [&] {
         // 2.50 comes back as 2.5, and the 20-digit integer is rounded to the nearest double,
         // which changes its last digits.
         testsupport::writeFile(
             path, R"({"z":[1,2.50,{"b":true,"a":null}],"phase":"complete","n":12345678901234567890})");
       },
       R"({"n":12345678901234567000,"phase":"complete","z":[1,2.5,{"a":null,"b":true}]})", false},
      {"a list", [&] { testsupport::writeFile(path, "[1,\"running\"]"); }, "[1,\"running\"]", false},
      {"phase in another case", [&] { testsupport::writeFile(path, R"({"phase":"Running"})"); },
       R"({"phase":"Running"})", false},
      {"phase a number", [&] { testsupport::writeFile(path, R"({"phase":1})"); }, R"({"phase":1})", false},
      {"a bare string", [&] { testsupport::writeFile(path, "\"running\""); }, "\"running\"", false},
      {"owner and mode are not judged",
       [&] {
         testsupport::writeFile(path, R"({"phase":"running"})", 0666);
         // Giving the file to another user needs root or CAP_CHOWN. A failed ASSERT leaves only
         // this lambda, so the checks after prepare() still run.
         ASSERT_EQ(::chown(path.c_str(), ::geteuid() + 1000, ::getegid()), 0);
       },
       R"({"phase":"running"})", true},
      {"exactly 65536 bytes", [&] { testsupport::writeFile(path, exact); }, exact, false},
      {"one byte more", [&] { testsupport::writeFile(path, exact + " "); }, kInvalid, false},
      {"two values", [&] { testsupport::writeFile(path, "{}{}"); }, kInvalid, false},
      {"not JSON", [&] { testsupport::writeFile(path, "running"); }, kInvalid, false},
      {"empty", [&] { testsupport::writeFile(path, ""); }, kInvalid, false},
      {"a number out of range", [&] { testsupport::writeFile(path, R"({"n":1e400})"); }, kInvalid, false},
      {"a link to a good file",
       [&] {
         // The target says "running", so an answer of invalid shows that the link was not
         // followed.
         testsupport::writeFile(dir.path() / "real.json", R"({"phase":"running"})");
         fs::create_symlink(dir.path() / "real.json", path);
       },
       kInvalid, false},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, kInvalid, false},
      {"a directory", [&] { fs::create_directory(path); }, kInvalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left, be it a file, link, pipe or directory. remove_all takes away
    // a link itself, not its target.
    fs::remove_all(path);
    c.prepare();
    common::json::Value v = restoreState(path.string());
    const std::string got = common::json::encodeValue(v);
    // A plain comparison with a cut message keeps a mismatch in the 64 KB case from filling the
    // log.
    EXPECT_TRUE(got == c.want) << got.substr(0, 200);
    EXPECT_EQ(restoreRunning(v), c.running);
  }
}

}  // namespace
}  // namespace vpngateway
