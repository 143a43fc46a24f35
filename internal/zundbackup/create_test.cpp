/*
 * Builds small state trees on disk, runs Create over them and examines the result at three levels:
 * the returned manifest, the raw tar entries, and the files that GNU tar or Extract unpack. One
 * group covers layout, order and times, one the trees that must be refused, one the exact edges of
 * the count and size limits. Refusals are compared by the error's text, and the tests then look at
 * what is left beside the archive, since a failed backup must leave neither a new archive nor a
 * temporary file.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "common/command.h"
#include "common/context.h"
#include "common/tree.h"
#include "support/tempdir.h"
#include "zundbackup/archive_testing.h"
#include "zundbackup/backup.h"

namespace zundbackup {
namespace {

namespace fs = std::filesystem;
using namespace zundbackup::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The iterator gives no fixed order, so the names are sorted for exact comparison; a directory
// that does not exist gives an empty list.
std::vector<std::string> dirNames(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string fileBytes(const fs::path& path) { return testsupport::readFile(path); }

// Works on the raw tar blocks, so a pax header comes out as an entry of its own instead of being
// merged into the file it describes.
std::vector<ParsedEntry> entriesOf(const fs::path& archive) { return parseTar(gunzip(fileBytes(archive))); }

std::vector<std::string> pathsOf(const Manifest& m) {
  std::vector<std::string> out;
  for (const File& f : m.files) out.push_back(f.path);
  return out;
}

class CreateTest : public BackupFixture {};

// The order is that of the full entry names, not of the walk. The walk visits "a" before "a.json"
// and so yields "web/a/b" first, but '.' (0x2E) sorts before '/' (0x2F), so the sort in
// collectBoth moves "web/a.json" ahead. The empty directories appear nowhere, because a manifest
// lists only files.
TEST_F(CreateTest, ManifestListsBothTreesInByteOrder) {
  put(webDir(), "admin.json", "{\"a\":1}", 0600);
  put(webDir(), "server.crt", "CERT", 0644);
  put(webDir(), "a.json", "", 0600);
  put(webDir(), "a/b", "b", 0644);
  fs::create_directories(webDir() / "empty" / "deeper");
  put(runtimeDir(), "runtime.json", "{}", 0600);
  put(runtimeDir(), "vpn/servers/wireguard--office.json", "{\"x\":2}", 0600);

  // Given in another zone: recorded in UTC.
  Manifest m = create(*common::parseRFC3339("2025-03-14T11:30:05.7+02:00"));

  EXPECT_EQ(m.schema, 1);
  EXPECT_EQ(m.product, "zund-vpn-server");
  EXPECT_EQ(common::formatRFC3339Nano(m.created_at), "2025-03-14T09:30:05.7Z");
  EXPECT_EQ(m.version, "0.1.0~zund19");
  EXPECT_EQ(m.source, "abc123");
  EXPECT_THAT(pathsOf(m), ElementsAre("runtime/runtime.json", "runtime/vpn/servers/wireguard--office.json",
                                      "web/a.json", "web/a/b", "web/admin.json", "web/server.crt"));
  // Modes are plain decimal numbers in the manifest: 0600 is 6*64 = 384, and 0644 is 6*64 + 4*8 +
  // 4 = 420. The digest here is the SHA-256 of no bytes at all, so an empty file is still listed
  // and hashed.
  EXPECT_EQ(m.files[2],
            (File{"web/a.json", 0, 384, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  EXPECT_EQ(m.files[3], (File{"web/a/b", 1, 420, common::sha256Hex("b")}));
  EXPECT_EQ(m.files[5].mode, 420u);

  struct stat st {};
  ASSERT_EQ(::stat(archivePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(dirNames(archivePath().parent_path()), ElementsAre("backup.tar.gz"))
      << "no temporary file stays";
  // Create makes the archive's directory itself, closed to other accounts.
  ASSERT_EQ(::stat(archivePath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The restore's side directories at a tree's top are never content: an
// archive holding them could not be restored. Deeper down the name is content.
TEST_F(CreateTest, TopLevelSideDirectoriesOfARestoreAreLeftOut) {
  put(webDir(), "admin.json", "{}", 0600);
  put(webDir(), ".restore-old/admin.json", "old", 0600);
  put(webDir(), ".restore-new/admin.json", "new", 0600);
  // The walk tests the name before the type, so a plain file with a reserved name is skipped as
  // well.
  put(runtimeDir(), ".restore-new", "a file of that name", 0600);
  // Here the reserved name sits at depth 1, where the walk no longer compares it.
  put(webDir(), "a/.restore-old/b", "b", 0600);
  EXPECT_THAT(pathsOf(create()), ElementsAre("web/a/.restore-old/b", "web/admin.json"));
}

TEST_F(CreateTest, ArchiveLayout) {
  put(runtimeDir(), "runtime.json", "{}", 0600);
  put(webDir(), "server.crt", "CERT\n", 0644);
  // Splits into the ustar prefix and name fields: no pax header needed.
  std::string splittable = "web/" + std::string(120, 'd') + "/" + std::string(90, 'f');
  // The "web/" cut off here comes back as the entry prefix. The whole name has 215 bytes: the 124
  // before the last slash fit the prefix field of 155, the 90 after it the name field of 100.
  put(webDir(), splittable.substr(4), "long", 0600);
  // One element longer than the name field: only a pax header can carry it.
  std::string element = "web/" + std::string(200, 'e');
  put(webDir(), element.substr(4), "pax", 0600);

  Manifest m = create(*common::parseRFC3339("2025-03-14T09:30:05.7Z"));
  std::vector<ParsedEntry> entries = entriesOf(archivePath());

  std::vector<std::string> names;
  for (const ParsedEntry& e : entries) names.push_back(e.name);
  // The manifest comes first, so a reader knows the list before any file. The pax header stands
  // right before the file it names, at index 3; the file's own header at index 4 cannot hold 200
  // bytes, so its raw name is only required to differ from the real one.
  ASSERT_THAT(names,
              ElementsAre("manifest.json", "runtime/runtime.json", splittable,
                          ::testing::HasSubstr("PaxHeader"), ::testing::Not(element), "web/server.crt"));
  EXPECT_EQ(entries[3].type, 'x');
  EXPECT_THAT(entries[3].data, ::testing::HasSubstr("path=" + element + "\n"));

  const std::int64_t rounded = 1741944606;  // 09:30:05.7 to the nearest second
  for (const ParsedEntry& e : entries) {
    // ArchiveWriter::add sets no fields of the pax header itself, which the library writes, so the
    // checks below leave it out.
    if (e.type == 'x') continue;
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.type, '0');
    EXPECT_EQ(e.magic, std::string("ustar\0", 6));
    EXPECT_EQ(e.version, "00");
    EXPECT_EQ(e.uid, 0u);
    EXPECT_EQ(e.gid, 0u);
    EXPECT_EQ(e.uname, "");
    EXPECT_EQ(e.gname, "");
    EXPECT_EQ(e.mtime, static_cast<std::uint64_t>(rounded));
  }
  EXPECT_EQ(entries[0].mode & 0777, 0600u);
  EXPECT_EQ(entries[5].mode & 0777, 0644u);
  EXPECT_EQ(entries[5].data, "CERT\n");

  // The manifest is the compact JSON of the record, keys in their order.
  EXPECT_EQ(entries[0].data, common::json::encode(m));
  EXPECT_THAT(entries[0].data,
              ::testing::StartsWith(
                  "{\"schema\":1,\"product\":\"zund-vpn-server\",\"created_at\":"
                  "\"2025-03-14T09:30:05.7Z\",\"version\":\"0.1.0~zund19\",\"source\":\"abc123\","
                  "\"files\":[{\"path\":\"runtime/runtime.json\",\"size\":2,\"mode\":384,"
                  "\"sha256\":\"44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\"},"));
  EXPECT_THAT(entries[0].data, ::testing::EndsWith("\"}]}"));
}

// entryTime adds half a second and takes the floor: 05.4999 becomes 05.9999 and stays at 05, while
// 05.5 becomes exactly 06. The manifest's created_at keeps the fraction; only the tar headers are
// rounded.
TEST_F(CreateTest, EntryTimesRoundToTheNearestSecond) {
  struct Case {
    const char* at;
    std::uint64_t mtime;
  };
  const Case cases[] = {
      {"2025-03-14T09:30:05.4999Z", 1741944605},
      {"2025-03-14T09:30:05.5Z", 1741944606},
      {"2025-03-14T09:30:05Z", 1741944605},
  };
  for (const Case& c : cases) {
    create(*common::parseRFC3339(c.at));
    EXPECT_EQ(entriesOf(archivePath()).at(0).mtime, c.mtime) << c.at;
  }
}

TEST_F(CreateTest, EmptyTreesGiveAnEmptyFileList) {
  fs::create_directories(webDir() / "only" / "dirs");
  Manifest m = create();
  EXPECT_THAT(m.files, IsEmpty());
  std::vector<ParsedEntry> entries = entriesOf(archivePath());
  // Directories alone add no entry, so the archive holds just the manifest, whose list must be an
  // empty array rather than null or a missing key.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].data, ::testing::HasSubstr("\"files\":[]}"));
}

// The name drops the fraction where entry times round it, so 23:59:59.999 stays in the old year.
// The third case is the same instant given in a zone two hours ahead: 01:59:59.999 on 1 January is
// 23:59:59.999 UTC on 31 December.
TEST(Filename, UTCStampWithoutFraction) {
  struct Case {
    const char* at;
    const char* name;
  };
  const Case cases[] = {
      {"2024-12-31T23:59:59.999Z", "zund-vpn-backup-20241231T235959Z.tar.gz"},
      {"2025-03-14T09:30:05.7Z", "zund-vpn-backup-20250314T093005Z.tar.gz"},
      {"2025-01-01T01:59:59.999+02:00", "zund-vpn-backup-20241231T235959Z.tar.gz"},
      {"2025-01-01T00:00:00Z", "zund-vpn-backup-20250101T000000Z.tar.gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(Filename(*common::parseRFC3339(c.at)), c.name) << c.at;
}

// ---- trees that cannot be backed up ----

class CreateRefusalTest : public BackupFixture {
 public:
  // The secret a link or second name in a tree would pull in.
  fs::path secret() const { return root() / "secret"; }
  void SetUp() override {
    BackupFixture::SetUp();
    testsupport::writeFile(secret(), "TOP-SECRET", 0600);
    arrangeTrees();
  }
  // Both trees with one file each, and no archive yet.
  void arrangeTrees() {
    // Earlier cases may have replaced a root or put odd files into it, so both trees are built
    // anew. The archive's directory goes too, which lets each case check that Create did not make
    // it.
    common::removeAll(webDir());
    common::removeAll(runtimeDir());
    common::removeAll(archivePath().parent_path());
    put(webDir(), "admin.json", "{}");
    put(runtimeDir(), "runtime.json", "{}");
  }
};

// The cases reach different checks in the walk. Links, pipes and sockets fail the type test in
// visit, and the backslash is refused by the name checks after it. A second hard link and an
// unsupported mode show only in readFile, after the file is open. A root that is missing, a file
// or a link fails at the first open, which gives the other code.
TEST_F(CreateRefusalTest, TreesWithWhatARestoreCannotHold) {
  struct Case {
    const char* name;
    std::function<void(CreateRefusalTest&)> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"link to a regular file",
       [](CreateRefusalTest& t) { fs::create_symlink(t.secret(), t.webDir() / "sessions.json"); },
       kUnsupportedFile},
      {"link deep inside",
       [](CreateRefusalTest& t) {
         fs::create_directories(t.runtimeDir() / "vpn" / "servers");
         fs::create_symlink(t.secret(), t.runtimeDir() / "vpn" / "servers" / "x.json");
       },
       kUnsupportedFile},
      {"link to a directory",
       [](CreateRefusalTest& t) { fs::create_directory_symlink("/etc", t.webDir() / "etc"); },
       kUnsupportedFile},
      {"dangling link", [](CreateRefusalTest& t) { fs::create_symlink("/nonexistent", t.webDir() / "gone"); },
       kUnsupportedFile},
      {"second name of a file outside",
       [](CreateRefusalTest& t) { fs::create_hard_link(t.secret(), t.webDir() / "copy.json"); },
       kUnsupportedFile},
      {"named pipe",
       [](CreateRefusalTest& t) { ASSERT_EQ(::mkfifo((t.webDir() / "fifo").c_str(), 0600), 0); },
       kUnsupportedFile},
      {"socket",
       [](CreateRefusalTest& t) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string p = (t.runtimeDir() / "sock").string();
         // The path and its terminating zero must both fit the fixed array of the socket address.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         // Binding creates the socket's name in the tree, and closing the descriptor does not
         // remove it.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       kUnsupportedFile},
      {"mode 0640", [](CreateRefusalTest& t) { t.put(t.webDir(), "g.json", "{}", 0640); }, kUnsupportedFile},
      {"mode 0755", [](CreateRefusalTest& t) { t.put(t.runtimeDir(), "run.sh", "#!", 0755); },
       kUnsupportedFile},
      {"mode 0400", [](CreateRefusalTest& t) { t.put(t.webDir(), "ro", "x", 0400); }, kUnsupportedFile},
      {"backslash in a name", [](CreateRefusalTest& t) { t.put(t.webDir(), "a\\b", "x"); }, kUnsupportedFile},
      {"path too long to restore",
       [](CreateRefusalTest& t) {
         // Built through directory handles: the whole path is longer than
         // the kernel takes in one piece.
         int fd = ::open(t.webDir().c_str(), O_RDONLY | O_DIRECTORY);
         std::string element(200, 'p');
         // Each level adds 201 bytes with its slash, so "web" and 21 levels make 3 + 21*201 = 4224
         // bytes, past kMaxNameBytes. One level fewer gives 4023 and would fit, so the refusal
         // comes at the last directory, before the file in it is reached.
         for (int i = 0; i < 21; ++i) {
           ASSERT_EQ(::mkdirat(fd, element.c_str(), 0700), 0);
           int next = ::openat(fd, element.c_str(), O_RDONLY | O_DIRECTORY);
           ::close(fd);
           fd = next;
         }
         int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0600);
         ::close(file);
         ::close(fd);
       },
       kUnsupportedFile},
      {"web root missing", [](CreateRefusalTest& t) { fs::remove_all(t.webDir()); }, kStateUnavailable},
      {"runtime root missing", [](CreateRefusalTest& t) { fs::remove_all(t.runtimeDir()); },
       kStateUnavailable},
      {"web root is a file",
       [](CreateRefusalTest& t) {
         fs::remove_all(t.webDir());
         testsupport::writeFile(t.webDir(), "x", 0600);
       },
       kStateUnavailable},
      {"web root is a link to a directory",
       [](CreateRefusalTest& t) {
         fs::remove_all(t.webDir());
         // The target is a good state tree, so only the link itself can be the reason for the
         // refusal.
         fs::create_directory_symlink(t.runtimeDir(), t.webDir());
       },
       kStateUnavailable},
      {"web tree first: its missing root wins over a link in the runtime tree",
       [](CreateRefusalTest& t) {
         // Both trees are bad here. collectBoth reads the web tree first, so its error is the one
         // reported.
         fs::remove_all(t.webDir());
         fs::create_symlink(t.secret(), t.runtimeDir() / "l");
       },
       kStateUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arrangeTrees();
    c.arrange(*this);
    EXPECT_EQ(codeOf([&] { create(); }), c.code);
    // Both trees are collected before Create makes the archive's directory, so a refused tree
    // leaves even that undone.
    EXPECT_FALSE(fs::exists(archivePath().parent_path()))
        << "nothing is written, not even the archive's directory";
  }
}

// An archive already in place is replaced only by the final rename, which a refused tree never
// reaches.
TEST_F(CreateRefusalTest, FailureLeavesAnEarlierArchiveAlone) {
  create();
  std::string before = fileBytes(archivePath());
  fs::create_symlink(secret(), webDir() / "sessions.json");
  EXPECT_EQ(codeOf([&] { create(); }), kUnsupportedFile);
  EXPECT_EQ(fileBytes(archivePath()), before);
  EXPECT_THAT(dirNames(archivePath().parent_path()), ElementsAre("backup.tar.gz"));
}

TEST_F(CreateRefusalTest, WriteFailureRemovesTheTemporaryFile) {
  create();
  std::string before = fileBytes(archivePath());
  // Incompressible content larger than the file size limit set below.
  std::string noise;
  // The fixed seed gives the same bytes on every run, so the compressed size does not vary.
  std::mt19937 gen(7);
  for (int i = 0; i < 300000; ++i) noise += static_cast<char>(gen());
  put(webDir(), "noise", noise);

  // Past the limit, writes fail with EFBIG instead of killing the test.
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit limit{}, saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
  // again without special rights.
  limit.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string err = codeOf([&] { create(); });
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  // The writer's callback keeps the errno of the failed write, and fail() reports it with the
  // temporary file's path instead of the archive library's own text.
  EXPECT_THAT(err, ::testing::StartsWith("write " + archivePath().parent_path().string() + "/.zund-backup-"));
  EXPECT_THAT(err, ::testing::EndsWith(".new: File too large"));
  EXPECT_EQ(fileBytes(archivePath()), before);
  EXPECT_THAT(dirNames(archivePath().parent_path()), ElementsAre("backup.tar.gz"));
}

// The trees are fine, so the walk succeeds and the refusal comes from opening the archive's
// directory, which does not follow a link in its last element.
TEST_F(CreateRefusalTest, ArchiveDirectoryReachedThroughALinkIsRefused) {
  fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, archivePath().parent_path());
  EXPECT_EQ(codeOf([&] { create(); }), "open " + archivePath().parent_path().string() + ": Not a directory");
  EXPECT_THAT(dirNames(elsewhere), IsEmpty());
}

TEST_F(CreateRefusalTest, LinkSwappedInDuringTheWalkNeverPullsItsTarget) {
  // Another process keeps replacing a file of the tree by a link to the
  // secret and back; whatever each backup catches, the secret is never in it.
  std::atomic<bool> stop{false};
  fs::path target = webDir() / "sessions.json";
  std::thread swapper([&] {
    fs::path link = root() / ".link", plain = root() / ".plain";
    while (!stop) {
      std::error_code ec;
      fs::remove(link, ec);
      fs::create_symlink(secret(), link, ec);
      // Renaming replaces the target in one step, so once it first exists the walk finds either
      // the link or the plain file, never a gap that would give another error.
      fs::rename(link, target, ec);
      testsupport::writeFile(plain, "{}", 0600);
      fs::rename(plain, target, ec);
    }
  });
  int made = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    std::string err = codeOf([&] { create(); });
    if (err.empty()) {
      ++made;
      // Tar stores content unchanged, so once the gzip layer is off a plain search finds the
      // secret wherever it might be.
      std::string tar = gunzip(fileBytes(archivePath()));
      ASSERT_EQ(tar.find("TOP-SECRET"), std::string::npos);
    } else {
      ++refused;
      // A link seen at the type test and one that turns up only when the file is opened must both
      // end in this code.
      ASSERT_EQ(err, kUnsupportedFile);
    }
  }
  stop = true;
  swapper.join();
  // How often each outcome happens depends on timing, so the counts are recorded and not checked.
  RecordProperty("made", made);
  RecordProperty("refused", refused);
}

// ---- limits: Create refuses what Extract would refuse ----

class CreateLimitTest : public BackupFixture {};

TEST_F(CreateLimitTest, FileCountCoversBothTrees) {
  // 4000 files here and 96 in the other tree make exactly kMaxFiles; the directory "r" does not
  // count.
  for (size_t i = 0; i < kMaxFiles - 96; ++i) put(webDir(), "f" + std::to_string(i), "");
  for (size_t i = 0; i < 96; ++i) put(runtimeDir(), "r/" + std::to_string(i), "x");
  Manifest m = create();
  EXPECT_EQ(m.files.size(), kMaxFiles);
  EXPECT_EQ(Extract(archivePath(), destination()).files.size(), kMaxFiles)
      << "the largest archive Create makes is one Extract takes";

  // File 4097 is refused by the count before it is opened, although it is empty.
  put(runtimeDir(), "one-more", "");
  EXPECT_EQ(codeOf([&] { create(); }), kTooManyFiles);
}

TEST_F(CreateLimitTest, OneTreeOfMoreThanTheLimit) {
  // The bound is inclusive, so this makes kMaxFiles + 1 files.
  for (size_t i = 0; i <= kMaxFiles; ++i) put(webDir(), "f" + std::to_string(i), "");
  EXPECT_EQ(codeOf([&] { create(); }), kTooManyFiles);
  EXPECT_FALSE(fs::exists(archivePath()));
}

// Each tree alone is within the limit. The totals carry over from the web tree's 3000 files, which
// leaves room for 1096 in the runtime tree; the next one is refused.
TEST_F(CreateLimitTest, TwoTreesThatOnlyTogetherPassTheLimit) {
  for (int i = 0; i < 3000; ++i) {
    put(webDir(), "w" + std::to_string(i), "");
    put(runtimeDir(), "r" + std::to_string(i), "");
  }
  EXPECT_EQ(codeOf([&] { create(); }), kTooManyFiles) << "an archive of 6001 entries could never be restored";
  EXPECT_FALSE(fs::exists(archivePath()));
}

TEST_F(CreateLimitTest, ContentLimitCountsTheManifest) {
  // The manifest's length depends on the content only through the digits of
  // its size: measure it once, then size the file so both come to the limit.
  fs::path big = put(runtimeDir(), "big", std::string(static_cast<size_t>(kMaxBytes) - 1000, 'z'));
  // The digest always has 64 digits, and the sizes before and after both have eight (67107864 in
  // this first round), so the manifest keeps its length when the file is resized.
  auto manifestLength = static_cast<std::int64_t>(common::json::encode(create()).size());
  std::string content(static_cast<size_t>(kMaxBytes - manifestLength), 'z');
  testsupport::writeFile(big, content, 0600);
  Manifest m = create();
  // Confirms that the sum lands exactly on the limit; otherwise the checks below would not test
  // the edge.
  ASSERT_EQ(static_cast<std::int64_t>(content.size() + common::json::encode(m).size()), kMaxBytes);
  EXPECT_EQ(Extract(archivePath(), destination()).files.size(), 1u);

  // Removed so that the last check can tell that the refused backup made no archive.
  fs::remove(archivePath());
  // Content alone would still fit, since the manifest's share is unused while the trees are read.
  // The sum in collectBoth, with the manifest now longer by one record, is what goes over.
  put(webDir(), "one-byte", "1");
  EXPECT_EQ(codeOf([&] { create(); }), kTooLarge);
  EXPECT_FALSE(fs::exists(archivePath()));
}

TEST_F(CreateLimitTest, HugeFileRefusedWithoutReadingIt) {
  // A sparse terabyte: refused from its size alone.
  int fd = ::open((webDir() / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Setting the length allocates no data blocks. The size from fstat is already over the room
  // left, so readFile throws before it reads a byte.
  ASSERT_EQ(::ftruncate(fd, off_t(1) << 40), 0);
  ::close(fd);
  EXPECT_EQ(codeOf([&] { create(); }), kTooLarge);
}

// The halves are 33554432 and 33554433 bytes, together one more than kMaxBytes. Either would fit
// alone; the first leaves too little room for the second.
TEST_F(CreateLimitTest, FilesOverTheLimitTogether) {
  put(webDir(), "a", std::string(static_cast<size_t>(kMaxBytes / 2), 'a'));
  put(runtimeDir(), "b", std::string(static_cast<size_t>(kMaxBytes / 2) + 1, 'b'));
  EXPECT_EQ(codeOf([&] { create(); }), kTooLarge);
}

// ---- the archive as GNU tar sees it, both ways ----

class GnuTarTest : public BackupFixture {
 protected:
  // Runs the tar program found on the system, with a time limit of one minute so that a hang
  // cannot block the tests.
  common::CommandResult tar(const std::vector<std::string>& args) {
    common::ExecRunner runner;
    return runner.RunStdout(common::Context::background().withTimeout(std::chrono::seconds(60)), "tar", args);
  }
};

TEST_F(GnuTarTest, ListsAndExtractsOurArchive) {
  put(webDir(), "admin.json", "{\"admin\":true}", 0600);
  put(webDir(), "server.crt", "CERT", 0644);
  put(webDir(), "a/b", "nested", 0600);
  put(webDir(), "a.json", "[]", 0644);
  // Unlike the splittable name above, this one has a last element of 150 bytes, which no split can
  // fit into the 100-byte name field.
  put(webDir(), "d/" + std::string(150, 'n'), "long name", 0600);
  put(webDir(), std::string(200, 'e'), "pax name", 0600);
  put(webDir(), "caf\xc3\xa9.json", "utf-8 name", 0600);
  put(runtimeDir(), "runtime.json", "{}", 0600);
  Manifest m = create();

  common::CommandResult list = tar({"-tzf", archivePath().string()});
  ASSERT_TRUE(list.ok()) << list.errorOutput;
  // GNU tar applies pax headers instead of listing them, so the output must be the manifest's name
  // and then each file once, under its full name and in the manifest's order.
  std::string expected = "manifest.json\n";
  for (const File& f : m.files) expected += f.path + "\n";
  EXPECT_EQ(list.output, expected);

  // Numeric output shows the stored ids as 0/0, whatever account names this system has. The first
  // line is the manifest with mode 0600; the second check finds a file with 0644.
  common::CommandResult verbose = tar({"--numeric-owner", "-tvzf", archivePath().string()});
  ASSERT_TRUE(verbose.ok());
  EXPECT_THAT(verbose.output, ::testing::StartsWith("-rw------- 0/0"));
  EXPECT_THAT(verbose.output, ::testing::HasSubstr("\n-rw-r--r-- 0/0 "));

  fs::path out = root() / "gnu";
  fs::create_directories(out);
  common::CommandResult extracted = tar({"-xzf", archivePath().string(), "-C", out.string()});
  ASSERT_TRUE(extracted.ok()) << extracted.errorOutput;
  EXPECT_EQ(fileBytes(out / "manifest.json"), common::json::encode(m));
  // The digests and modes in the manifest are checked against what another program unpacked, so an
  // error shared by Create and Extract would still show.
  for (const File& f : m.files) {
    SCOPED_TRACE(f.path);
    std::string data = fileBytes(out / f.path);
    EXPECT_EQ(common::sha256Hex(data), f.sha256);
    struct stat st {};
    ASSERT_EQ(::stat((out / f.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, f.mode);
  }
}

TEST_F(GnuTarTest, OurExtractTakesWhatGnuTarWrote) {
  fs::path src = root() / "src";
  std::vector<TarEntry> files = {{"runtime/runtime.json", "{}", '0', 0600},
                                 {"web/admin.json", "{\"a\":1}", '0', 0600},
                                 {"web/server.crt", "CERT", '0', 0644}};
  // The files are put on disk with the modes the manifest lists, because tar records the modes it
  // finds there.
  for (const TarEntry& f : files) put(src, f.name, f.data, f.mode);
  put(src, "manifest.json", manifestEntry(manifestOf(files)).data, 0600);
  // Naming the files one by one keeps directory entries out of the archive and puts the manifest
  // first, in the same layout that Create writes.
  common::CommandResult made =
      tar({"--format=ustar", "--owner=0", "--group=0", "--numeric-owner", "-czf", uploadPath().string(), "-C",
           src.string(), "manifest.json", "runtime/runtime.json", "web/admin.json", "web/server.crt"});
  ASSERT_TRUE(made.ok()) << made.errorOutput;

  Manifest m = extract();
  EXPECT_EQ(m, manifestOf(files));
  EXPECT_EQ(fileBytes(destination() / "web" / "admin.json"), "{\"a\":1}");
}

}  // namespace
}  // namespace zundbackup
