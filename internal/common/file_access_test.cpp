/*
 * Exercises the file calls on real files, directories, FIFOs and pipes. The checked reads get a
 * planted object and must name the rule it breaks or the call that failed, with no data handed
 * over. The lower-level tests drive the read and write loops through limits, wrong size hints,
 * short reads and signals. Those with a second thread rely on a fixed order between writer and
 * reader, so their flags and closes must stay where they are.
 */
#include "common/file_access.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/tempdir.h"

namespace common {
namespace {

// The rules a daemon puts on a state file of its own.
FileRules strictRules() {
  // A bound of 16 bytes keeps the contents on either side of it short enough to write out. The
  // mode is compared exactly, so 0400 would be refused as well as 0640.
  return FileRules{.maxBytes = 16, .owner = ::geteuid(), .mode = 0600, .oneLink = true};
}

struct RefusalCase {
  const char* name;
  // Puts something at `path` (inside a fresh directory).
  std::function<void(const std::string& path)> plant;
  FileFault fault;  // kNone when the open itself must fail
  // 0 when the open succeeds and a rule refuses the file afterwards.
  int openErrno;
};

void plainFile(const std::string& path, const char* content = "{}") {
  testsupport::writeFile(path, content, 0600);
}

// checkFile reports the first rule broken, so each planted file keeps the rules that come before
// the one it tests. The group-readable file, for example, has the right owner, or kOwner would
// hide kMode.
TEST(ReadCheckedFile, RefusesWhatIsNotTheFileItClaimsToBe) {
  const RefusalCase cases[] = {
      {"link to a good file",
       [](const std::string& p) {
         plainFile(p + ".real");
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       FileFault::kNone, ELOOP},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, FileFault::kNotRegular,
       0},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       FileFault::kNotRegular, 0},
      {"another owner",
       [](const std::string& p) {
         plainFile(p);
         // Giving a file away needs root (CAP_CHOWN) on Linux, so this case cannot be set up from
         // an ordinary account. The group id -1 leaves the group as it is.
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       FileFault::kOwner, 0},
      {"group-readable",
       [](const std::string& p) {
         plainFile(p);
         ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
       },
       FileFault::kMode, 0},
      {"second link",
       [](const std::string& p) {
         plainFile(p);
         // A hard link raises the link count of the file itself to 2, whichever name is opened.
         ASSERT_EQ(::link(p.c_str(), (p + ".other").c_str()), 0);
       },
       FileFault::kLinks, 0},
      {"one byte over the bound", [](const std::string& p) { plainFile(p, "0123456789abcdefX"); },
       FileFault::kTooLarge, 0},
      {"missing", [](const std::string&) {}, FileFault::kNone, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "state.json").string();
    c.plant(path);
    const FileRead r = readCheckedFile(path, strictRules());
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.errnum, c.openErrno);
    // A broken rule is not a failed call: failedCall stays empty and only `fault` speaks.
    EXPECT_EQ(r.failedCall, c.openErrno != 0 ? "open" : "");
    EXPECT_EQ(r.missing(), c.openErrno == ENOENT);
  }
}

// The bound itself is allowed. The read may take 17 bytes, one more than the bound, gets 16, and
// ends there because that is the size the stat gave.
TEST(ReadCheckedFile, ReadsAFileThatKeepsTheRulesUpToItsBound) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "state.json").string();
  plainFile(path, "0123456789abcdef");  // exactly maxBytes
  const FileRead r = readCheckedFile(path, strictRules());
  ASSERT_TRUE(r.ok()) << r.failedCall << " " << r.errnum;
  EXPECT_EQ(r.data, "0123456789abcdef");
  EXPECT_EQ(r.st.st_size, 16);
}

TEST(ReadCheckedFile, DeniedBitsAndFollowedLinksAreTheCallersChoice) {
  testsupport::TempDir dir;
  const std::string real = (dir.path() / "real").string();
  const std::string link = (dir.path() / "link").string();
  testsupport::writeFile(real, "text", 0644);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  // 0644 has none of the bits in 0022. After the chmod to 0664 the group's write bit, 0020, is
  // left in the mask.
  EXPECT_TRUE(readCheckedFile(real, {.deniedBits = 0022}).ok());
  ASSERT_EQ(::chmod(real.c_str(), 0664), 0);
  EXPECT_EQ(readCheckedFile(real, {.deniedBits = 0022}).fault, FileFault::kMode);

  // Empty rules still demand a regular file, but the link is refused earlier, by the open itself.
  EXPECT_EQ(readCheckedFile(link, {}).errnum, ELOOP);
  const FileRead followed = readCheckedFile(link, {}, LastLink::kFollow);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed.data, "text");
}

TEST(OpenForReading, AFifoWithNoWriterDoesNotBlock) {
  // The open alone would hang without O_NONBLOCK; the test would then time out.
  testsupport::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Opening judges nothing, so the FIFO gives a valid handle; refusing it is the work of
  // checkFile.
  EXPECT_TRUE(openForReadingAt(dirFd.get(), "pipe"));
}

TEST(ReadUpTo, StopsAtTheLimitAndThrowsTheFailedRead) {
  testsupport::TempDir dir;
  // Larger than the first chunk of 64 KiB, so the buffer has to grow. With full reads it goes from
  // 64 to 128 KiB and is then cut to the limit of 150.
  const auto path = dir.write("big", std::string(200 << 10, 'x'));
  UniqueFd fd = openForReading(path.string());
  ASSERT_TRUE(fd);
  EXPECT_EQ(readUpTo(fd.get(), 150 << 10, path.string()).size(), size_t{150 << 10});
  // The same handle reads on from its offset, so 200 - 150 = 50 KiB are left, and the end of the
  // file stops it well before the limit.
  EXPECT_EQ(readUpTo(fd.get(), 1 << 20, path.string()).size(), size_t{50 << 10});

  // A directory opens for reading, but read(2) on it fails with EISDIR, which gives a read error
  // without special hardware or rights.
  UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  try {
    readUpTo(dirFd.get(), 10, dir.path().string());
    FAIL() << "a directory read must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.sysErrno(), EISDIR);
  }
}

TEST(WriteAll, ReportsTheFailedWrite) {
  testsupport::TempDir dir;
  const auto path = dir.write("f", "");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  const std::string data(300 << 10, 'y');
  writeAll(fd.get(), data, path.string());
  EXPECT_EQ(testsupport::readFile(path), data);

  // EBADF comes from how the handle was opened, not from the file's permissions, so the write
  // fails for root too.
  UniqueFd readOnly = openForReading(path.string());
  EXPECT_EQ(tryWriteAll(readOnly.get(), "z"), EBADF);
  EXPECT_THROW(writeAll(readOnly.get(), "z", path.string()), Error);
}

// The size a stat reported sizes the read; what the file holds decides it.
TEST(ReadUpTo, TheExpectedSizeNeverCutsOrPadsWhatTheFileHolds) {
  struct Case {
    const char* content;
    std::size_t expected;
  };
  // With "abcdef" and 4, the first read fills its 5 bytes, so the buffer grows and reading goes
  // on. With "ab" and 4, two bytes come, the next read finds the end, and the buffer is trimmed to
  // them. 0 means no size is known.
  const Case cases[] = {{"abcd", 4}, {"abcdef", 4}, {"ab", 4}, {"", 4}, {"abcd", 0}, {"a", 1}};
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write("f", c.content);
    UniqueFd fd = openForReading(path.string());
    ASSERT_TRUE(fd);
    // The call appends, so what was there before must survive both the growing and the trimming.
    std::string got = "kept:";
    EXPECT_EQ(tryReadUpTo(fd.get(), 1024, got, c.expected), 0);
    EXPECT_EQ(got, std::string("kept:") + c.content) << c.content << " expected " << c.expected;
  }
}

// A piece short of the expected size is not the end; the expected size
// reached by a short read is, without waiting for one more read.
TEST(ReadUpTo, AShortReadEndsItOnlyAtTheExpectedSize) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  std::atomic<bool> returned{false};
  std::atomic<bool> closed{false};
  std::thread writer([&] {
    // The reader may get "ab" alone or all four bytes at once. After "ab" it holds 2 of 4 and must
    // read on; the buffer has room for 5, so reaching 4 is a short read and ends it.
    ASSERT_EQ(tryWriteAll(writeEnd.get(), "ab"), 0);
    ASSERT_EQ(tryWriteAll(writeEnd.get(), "cd"), 0);
    // The writer holds its end open until the reader is done, so a read
    // that waited for the end would block here; a bound keeps a fault from
    // hanging the suite.
    for (int i = 0; i < 3000 && !returned.load(); ++i) {
      // 3000 rounds of 10 ms limit the wait to about 30 seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Set before the close, so a read that was ended by the close finds it true.
    closed = true;
    writeEnd.reset();
  });
  std::string got;
  const int err = tryReadUpTo(readEnd.get(), 1024, got, 4);
  // Taken before `returned` is set; the other way round, the writer could close in between and the
  // check would fail for no reason.
  const bool openStill = !closed.load();
  returned = true;
  writer.join();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got, "abcd");
  EXPECT_TRUE(openStill) << "the read waited for the writer to close";
}

// Atomic because the handler runs on the reading thread while the writer polls the count.
std::atomic<int> signalsSeen{0};
void countSignal(int) { signalsSeen++; }

TEST(ReadUpTo, ASignalDuringTheReadIsNotAFailure) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = countSignal;  // no SA_RESTART: read(2) returns EINTR
  // Installed before the writer starts, since the default action of SIGUSR1 ends the process. The
  // old action is put back at the end.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  // Taken outside the lambda, where pthread_self() would name the writer thread instead.
  const pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    // Interrupt the blocked read until the handler has run, then feed it.
    while (signalsSeen.load() == 0) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::yield();
    }
    ASSERT_EQ(tryWriteAll(writeEnd.get(), "after the signal"), 0);
    // No size was given, so the reader goes on until the end of the pipe; without this close it
    // would block and the join would never be reached.
    writeEnd.reset();
  });
  std::string got;
  const int err = tryReadUpTo(readEnd.get(), 1024, got);
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got, "after the signal");
}

}  // namespace
}  // namespace common
