/*
 * Tests the status file from both ends, on real files in a temporary directory. The first part
 * feeds hand-written JSON and odd file types, modes and links to the reader, and changes single
 * fields of a valid record for validStatus. The second part runs the writer under a fixed clock,
 * compares the stored bytes exactly and reads them back. Tables of cases rebuild their starting
 * state before each case, so a case shows the effect of its own change alone.
 */
#include "zundupdate/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/tempdir.h"

namespace zundupdate {
namespace {

namespace fs = std::filesystem;

// A std::string rather than a pointer, so that it can be joined to string literals with +.
const std::string kRepo = kRepositoryUrl;

// Builds a record from the three members every file carries. `members` goes in right after the
// repository, so it must be empty or begin with a comma; an empty one gives a complete record that
// the reader accepts.
std::string statusJSON(const std::string& members) {
  return R"({"schema":1,"phase":"current","repository":")" + kRepo + "\"" + members + "}";
}

// The members are public because the case functions reach them through a StatusReaderTest
// reference, which protected access would not allow from a test's derived class. SetUp only
// chooses the path and creates no file.
class StatusReaderTest : public ::testing::Test {
 public:
  testsupport::TempDir dir;
  System sys;
  void SetUp() override { sys.statePath = (dir.path() / "status.json").string(); }
  void put(const std::string& content, mode_t mode = 0600) {
    testsupport::writeFile(sys.statePath, content, mode);
    // The mode given at creation is subject to the umask, so it is set again to give the reader
    // exactly the mode under test.
    ASSERT_EQ(::chmod(sys.statePath.c_str(), mode), 0);
  }
};

// Nothing was put at statePath, so the record is the one the reader makes up itself.
TEST_F(StatusReaderTest, MissingFileIsIdle) {
  Status s = sys.Status();
  EXPECT_EQ(s.schema, 1);
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(s.repository, kRepo);
  EXPECT_EQ(s.installed_version, "");
  EXPECT_EQ(s.started_at, "");
  EXPECT_EQ(s.error, "");
}

TEST_F(StatusReaderTest, AcceptedRecordComesBackUnchanged) {
  // The times and the error are free text to the reader, and the unknown member "extra" is
  // ignored. The candidate version uses the pattern's punctuation, including the colon, tilde and
  // underscore.
  put(statusJSON(
      R"(,"installed_version":"0.1.0~zund19","candidate_version":"0.1.1+b2:3_x-y",)"
      R"("started_at":"not a time","finished_at":"2025-01-01T00:00:00Z","error":"ANY","extra":1)"));
  Status s = sys.Status();
  EXPECT_EQ(s.phase, "current");
  EXPECT_EQ(s.installed_version, "0.1.0~zund19");
  EXPECT_EQ(s.candidate_version, "0.1.1+b2:3_x-y");
  EXPECT_EQ(s.started_at, "not a time");
  EXPECT_EQ(s.finished_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(s.error, "ANY");
}

// Who may have written the file: only this process's user, alone.
TEST_F(StatusReaderTest, TrustRules) {
  struct Case {
    const char* name;
    std::function<void(StatusReaderTest&)> prepare;
    bool accepted;
  };
  // Valid in content, so where a case uses it once and is refused, the cause is the file and not
  // the record.
  const std::string good = statusJSON("");
  const Case cases[] = {
      {"mode 0600", [&](StatusReaderTest& t) { t.put(good, 0600); }, true},
      {"mode 04600 (set-id bits not judged)", [&](StatusReaderTest& t) { t.put(good, 04600); }, true},
      {"mode 0644", [&](StatusReaderTest& t) { t.put(good, 0644); }, false},
      {"mode 0400", [&](StatusReaderTest& t) { t.put(good, 0400); }, false},
      {"another owner",
       [&](StatusReaderTest& t) {
         t.put(good);
         // Giving a file to another user needs privilege, so this assertion fails when the tests
         // run as an ordinary user.
         ASSERT_EQ(::chown(t.sys.statePath.c_str(), ::geteuid() + 1000, ::getegid()), 0);
       },
       false},
      {"a second hard link",
       [&](StatusReaderTest& t) {
         t.put(good);
         fs::create_hard_link(t.sys.statePath, t.dir.path() / "other");
       },
       false},
      {"a symbolic link to a good file",
       [&](StatusReaderTest& t) {
         testsupport::writeFile(t.dir.path() / "real.json", good, 0600);
         // The real file gets the right mode, which leaves the link as the only ground for
         // refusal.
         ASSERT_EQ(::chmod((t.dir.path() / "real.json").c_str(), 0600), 0);
         fs::create_symlink(t.dir.path() / "real.json", t.sys.statePath);
       },
       false},
      {"a directory", [&](StatusReaderTest& t) { fs::create_directory(t.sys.statePath); }, false},
      {"two JSON objects", [&](StatusReaderTest& t) { t.put(good + good); }, false},
      {"trailing white space", [&](StatusReaderTest& t) { t.put(good + " \n"); }, true},
      {"malformed JSON", [&](StatusReaderTest& t) { t.put("{\"schema\":1,"); }, false},
      {"empty file", [&](StatusReaderTest& t) { t.put(""); }, false},
      {"a JSON list", [&](StatusReaderTest& t) { t.put("[]"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave links or a directory at statePath. Without a fresh directory, a later
    // put would write through the symbolic link or fail on the directory.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    c.prepare(*this);
    if (c.accepted) {
      EXPECT_EQ(sys.Status().phase, "current");
    } else {
      try {
        sys.Status();
        // Records the failure without throwing, so the remaining cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const common::Error& e) {
        EXPECT_STREQ(e.what(), "UPDATE_STATE_INVALID");
      }
    }
  }
}

TEST(ValidStatus, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(Status&)> change;
    bool valid;
  };
  // The length cases sit on both sides of the pattern's limit: one digit plus 127 more characters
  // makes 128 and passes, one more makes 129 and fails. The trailing newline has its own case
  // because in some regex dialects `$` also matches just before a final newline.
  const Case cases[] = {
      {"as written", [](Status&) {}, true},
      {"schema 2", [](Status& s) { s.schema = 2; }, false},
      {"schema absent (0)", [](Status& s) { s.schema = 0; }, false},
      {"phase idle", [](Status& s) { s.phase = "idle"; }, true},
      {"phase checking", [](Status& s) { s.phase = "checking"; }, true},
      {"phase available", [](Status& s) { s.phase = "available"; }, true},
      {"phase running", [](Status& s) { s.phase = "running"; }, true},
      {"phase complete", [](Status& s) { s.phase = "complete"; }, true},
      {"phase failed", [](Status& s) { s.phase = "failed"; }, true},
      {"phase in other case", [](Status& s) { s.phase = "Current"; }, false},
      {"phase unknown", [](Status& s) { s.phase = "installing"; }, false},
      {"phase empty", [](Status& s) { s.phase = ""; }, false},
      {"repository one character off", [](Status& s) { s.repository.back() = 'X'; }, false},
      {"repository with a trailing slash", [](Status& s) { s.repository += "/"; }, false},
      {"repository empty", [](Status& s) { s.repository = ""; }, false},
      {"versions empty", [](Status& s) { s.installed_version = s.candidate_version = ""; }, true},
      {"installed version starting with a letter", [](Status& s) { s.installed_version = "v1.0"; }, false},
      {"candidate version starting with a letter", [](Status& s) { s.candidate_version = "a1"; }, false},
      {"version of 128 characters", [](Status& s) { s.installed_version = "1" + std::string(127, 'a'); },
       true},
      {"version of 129 characters", [](Status& s) { s.installed_version = "1" + std::string(128, 'a'); },
       false},
      {"version with a blank", [](Status& s) { s.candidate_version = "1.0 beta"; }, false},
      {"version with a trailing newline", [](Status& s) { s.candidate_version = "1.0\n"; }, false},
      {"version with a slash", [](Status& s) { s.installed_version = "1.0/x"; }, false},
      {"any times and error",
       [](Status& s) {
         // None of these three fields is looked at by validStatus, so text that is no time at all
         // still passes.
         s.started_at = "x";
         s.finished_at = "y";
         s.error = "z z";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new valid record, so its result comes from its own change and not
    // from an earlier one.
    Status s;
    s.schema = 1;
    s.phase = "current";
    s.repository = kRepositoryUrl;
    s.installed_version = "0.1.0~zund19";
    s.candidate_version = "0.1.0~zund20";
    c.change(s);
    EXPECT_EQ(validStatus(s), c.valid);
  }
}

TEST_F(StatusReaderTest, InvalidFieldsGiveTheCodeThroughTheReader) {
  // Well-formed JSON in a file of mode 0600 with only the repository wrong, so the read itself
  // succeeds and the refusal comes from validStatus.
  put(R"({"schema":1,"phase":"current","repository":"https://example.invalid/zund/development"})");
  EXPECT_THROW(
      {
        try {
          sys.Status();
        } catch (const common::Error& e) {
          EXPECT_STREQ(e.what(), "UPDATE_STATE_INVALID");
          // Thrown again so that EXPECT_THROW sees the type; the inner handler is there to check
          // the code, which EXPECT_THROW cannot do.
          throw;
        }
      },
      common::Error);
}

// The versions, finished_at and error stay empty here and must not appear, while started_at is set
// and must. The comparison is of the whole text, so it also fixes the order of the members.
TEST(StatusEncoding, EmptyMembersAfterTheRepositoryAreLeftOut) {
  Status s;
  s.schema = 1;
  s.phase = "checking";
  s.repository = kRepositoryUrl;
  s.started_at = "2025-03-14T09:30:05Z";
  EXPECT_EQ(common::json::encode(s), R"({"schema":1,"phase":"checking","repository":")" + kRepo +
                                         R"(","started_at":"2025-03-14T09:30:05Z"})");
}

}  // namespace
}  // namespace zundupdate

namespace zundupdate {
namespace {

class StatusWriterTest : public ::testing::Test {
 public:
  testsupport::TempDir dir;
  System sys;
  // The directory's mode is set outright because the writer refuses a directory that others may
  // write to.
  void SetUp() override {
    sys.statePath = (dir.path() / "status.json").string();
    ::chmod(dir.path().c_str(), 0700);
    // One nanosecond short of 2026-01-01T00:00:06Z. The fraction is cut and not rounded, so now()
    // gives 00:00:05Z, the finish time the tests below expect.
    sys.clock = [] { return common::SysTime(std::chrono::nanoseconds(1767225605999999999)); };
  }
};

TEST_F(StatusWriterTest, WritesMembersInOrderWithTheBuiltInRepository) {
  Status s;
  // The schema and the repository start out wrong on purpose, to show that write replaces what the
  // caller put there.
  s.schema = 7;
  s.phase = "current";
  s.repository = "https://evil.example/zund/development";
  s.installed_version = "0.1.0~zund19";
  s.candidate_version = "0.1.0~zund19";
  s.started_at = "2026-01-01T00:00:00Z";
  s.finished_at = sys.now();
  sys.write(s);
  EXPECT_EQ(s.schema, 1) << "the caller's record is set too";
  EXPECT_EQ(s.repository, kRepo);
  EXPECT_EQ(testsupport::readFile(sys.statePath),
            R"({"schema":1,"phase":"current","repository":")" + kRepo +
                R"(","installed_version":"0.1.0~zund19","candidate_version":"0.1.0~zund19",)"
                R"("started_at":"2026-01-01T00:00:00Z","finished_at":"2026-01-01T00:00:05Z"})");
  // The comparison covers every field, including the error, which was left out of the file and
  // must come back empty.
  EXPECT_EQ(sys.Status(), s) << "what the writer stores, the reader accepts";
}

// The record starts without schema, repository or finish time; fail and the write it calls fill
// them in, while the phase "running" gives way to "failed".
TEST_F(StatusWriterTest, FailKeepsTheJobsRecordAndThrowsTheCode) {
  Status s;
  s.phase = "running";
  s.started_at = "2026-01-01T00:00:00Z";
  s.installed_version = "0.1.0~zund18";
  try {
    sys.fail("UPDATE_INSTALL_FAILED", s);
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "UPDATE_INSTALL_FAILED");
  }
  // Read after the exception was caught, which shows that the record was stored before the code
  // was thrown.
  EXPECT_EQ(testsupport::readFile(sys.statePath),
            R"({"schema":1,"phase":"failed","repository":")" + kRepo +
                R"(","installed_version":"0.1.0~zund18","started_at":"2026-01-01T00:00:00Z",)"
                R"("finished_at":"2026-01-01T00:00:05Z","error":"UPDATE_INSTALL_FAILED"})");
}

TEST_F(StatusWriterTest, UntrustedPlacesAreNotWritten) {
  struct Case {
    const char* name;
    std::function<void(StatusWriterTest&)> prepare;
  };
  const Case cases[] = {
      {"missing directory",
       [](StatusWriterTest& t) { t.sys.statePath = (t.dir.path() / "none" / "s.json").string(); }},
      {"directory others may write", [](StatusWriterTest& t) { ::chmod(t.dir.path().c_str(), 0777); }},
      {"target with a second link",
       [](StatusWriterTest& t) {
         // The existing target has the mode the reader asks for, so the second link is what the
         // writer objects to.
         testsupport::writeFile(t.sys.statePath, "{}", 0600);
         fs::create_hard_link(t.sys.statePath, t.dir.path() / "other");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    ::chmod(dir.path().c_str(), 0700);
    // Set again for each case, since the first one points it into a directory that does not exist.
    sys.statePath = (dir.path() / "status.json").string();
    c.prepare(*this);
    Status s;
    s.phase = "checking";
    // Capturing starts before the write because the cause appears only in the log line; the
    // exception carries just the code.
    testing::internal::CaptureStderr();
    try {
      sys.write(s);
      ADD_FAILURE() << "written";
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), "UPDATE_STATE_WRITE_FAILED");
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ZUND update status write failed: "), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
  }
}

}  // namespace
}  // namespace zundupdate
