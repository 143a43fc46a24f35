/*
 * Exercises the reading and writing of state files against a real file system, since the rules
 * under test concern owners, modes, links and inodes. The fixture gives each test a new private
 * directory and the helpers to plant files in it. Many tests walk a table: a case plants one file
 * or directory, the library call runs, and codeOf turns its outcome into text that is compared
 * with the expected refusal, empty for success. Tests that write also look for temporary files
 * left behind. The tests need root, and some change process-wide settings (umask, file size limit,
 * a signal's action) that they put back before checking results.
 */
#include "statefile/statefile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "support/errors.h"
#include "support/immutable.h"

namespace statefile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands for somebody else, as user and as group: the tests run as uid 0, so a file given to this
// id is foreign to them.
constexpr uid_t kOtherUid = 65534;

// The order of the visit calls is the order of the keys in the written JSON, and no field is
// omitted when empty. The exact texts expected in the writing tests depend on both.
struct Record {
  int schema = 0;
  std::string name;
  std::vector<std::string> items;
  std::map<std::string, int> counts;
  template <class V> void visit(V& v) {
    v("schema", schema);
    v("name", name);
    v("items", items);
    v("counts", counts);
  }
};

using testsupport::codeOf;

// The helpers are public because the case tables' lambdas call them through a StateFileTest
// reference, which a test class derived from this one could not do with protected members.
class StateFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. TearDown still runs, with dir_ empty,
    // and removes nothing.
    ASSERT_EQ(::geteuid(), 0u) << "these tests change owners and need root";
    std::string tmpl = (fs::temp_directory_path() / "zund-statefile-XXXXXX").string();
    // mkdtemp fills in the X's in place and makes the directory with mode 0700, so files put
    // straight into it pass the writer's directory check.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The flags must go first: an immutable file or directory cannot be removed, even by root.
    immutable_.clear();
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string put(const std::string& name, const std::string& content, mode_t mode = 0600) const {
    std::string p = path(name);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The chmod after it sets the exact bits, which the umask would otherwise cut, and also
    // applies to a file that already existed.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

  std::string mkdir(const std::string& name, mode_t mode) const {
    std::string p = path(name);
    // Made private first, then given its real mode by chmod, so that the umask cannot drop bits a
    // case relies on, such as group write in 0770.
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    ::chmod(p.c_str(), mode);
    return p;
  }

  // A file that cannot be opened gives "", the same as an empty one, so a check for "" does not
  // prove that the file exists.
  static std::string contentOf(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static mode_t modeOf(const std::string& p) {
    // lstat looks at the name itself, so a symbolic link would show its own bits and not its
    // target's. The mask keeps the set-id and sticky bits too.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Searches subdirectories as well, because some tests write inside them. The prefix must stay
  // the one Bytes gives its temporary files; with another one this list would be empty whatever
  // was left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      auto name = e.path().filename().string();
      if (name.starts_with(".brenix-write-")) names.push_back(e.path().string());
    }
    return names;
  }

  // Sets the immutable flag, where the file system has one.
  bool makeImmutable(const std::string& p) { return immutable_.add(p); }

 protected:
  fs::path dir_;
  testsupport::ImmutableFiles immutable_;
};

// ---- Reading ----

TEST_F(StateFileTest, ReadFillsTheRecordInPlace) {
  auto p = put("state.json", R"({"name":"wg0","items":null,"unknown":{"deep":[1]},"counts":{"a":1}})");
  Record r;
  r.schema = 2;  // preset default the file does not mention
  // A null in the file empties a preset list, whereas a key the file lacks, like schema here,
  // leaves the preset alone.
  r.items = {"stale"};
  Read(p, r);
  EXPECT_EQ(r.schema, 2);
  EXPECT_EQ(r.name, "wg0");
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.counts, (std::map<std::string, int>{{"a", 1}}));
}

TEST_F(StateFileTest, ReadTrustsOnlyPrivateRegularFilesOfTheOwnerWithOneLink) {
  struct Case {
    const char* name;
    std::function<std::string(StateFileTest&)> make;
    bool trusted;
  };
  // The mode must match exactly, so 0400 is refused although it grants less than 0600. Each case
  // uses its own file name, because the files of earlier cases stay in the directory.
  const std::vector<Case> cases = {
      {"0600", [](StateFileTest& t) { return t.put("a.json", "{}"); }, true},
      {"04600 (set-id bits not looked at)", [](StateFileTest& t) { return t.put("b.json", "{}", 04600); },
       true},
      {"0640", [](StateFileTest& t) { return t.put("c.json", "{}", 0640); }, false},
      {"0400", [](StateFileTest& t) { return t.put("d.json", "{}", 0400); }, false},
      {"0644", [](StateFileTest& t) { return t.put("e.json", "{}", 0644); }, false},
      {"foreign owner",
       [](StateFileTest& t) {
         auto p = t.put("f.json", "{}");
         EXPECT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
         return p;
       },
       false},
      {"second hard link",
       [](StateFileTest& t) {
         auto p = t.put("g.json", "{}");
         // The count belongs to the inode, so the first name now shows two links as well.
         EXPECT_EQ(::link(p.c_str(), t.path("g-link.json").c_str()), 0);
         return p;
       },
       false},
      {"directory",
       [](StateFileTest& t) {
         // Given mode 0600 so that the permission bits pass and the file type is what gets it
         // refused.
         auto p = t.path("h.json");
         fs::create_directory(p);
         ::chmod(p.c_str(), 0600);
         return p;
       },
       false},
      {"fifo (must not block)",
       [](StateFileTest& t) {
         // A plain open of a fifo for reading waits for a writer. None comes here, so a reader
         // that blocked would hang the test instead of failing it.
         auto p = t.path("i.json");
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       false},
  };
  for (const auto& c : cases) {
    std::string p = c.make(*this);
    Record r;
    std::string err = codeOf([&] { Read(p, r); });
    EXPECT_EQ(err, c.trusted ? "" : kUntrustedFile) << c.name;
  }
}

TEST_F(StateFileTest, ReadOwnedChecksTheGivenOwner) {
  auto p = put("policy.json", R"({"schema":1})");
  ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
  Record r;
  ReadOwned(p, r, kOtherUid);
  EXPECT_EQ(r.schema, 1);
  // The same file that was just accepted is refused once root is the expected owner: the owner
  // must be equal, and being root does not widen the rule.
  EXPECT_EQ(codeOf([&] { Read(p, r); }), kUntrustedFile);
  EXPECT_EQ(codeOf([&] { ReadOwned(p, r, kOtherUid + 1); }), kUntrustedFile);
}

TEST_F(StateFileTest, ReadRefusesLinksAndReportsMissingFiles) {
  auto target = put("real.json", "{}");
  auto link = path("link.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Record r;
  try {
    Read(link, r);
    FAIL() << "read through a symbolic link";
  } catch (const common::Error& e) {
    // The link's target would pass every check, but the open itself refuses the link. That is why
    // the system's ELOOP comes out here and not kUntrustedFile.
    EXPECT_TRUE(common::errnoIs(e, ELOOP)) << e.what();
  }
  try {
    Read(path("missing.json"), r);
    FAIL() << "read a missing file";
  } catch (const common::Error& e) {
    EXPECT_TRUE(common::isNotExist(e)) << e.what();
  }
}

TEST_F(StateFileTest, ExactlyOneJSONValue) {
  struct Case {
    std::string content;
    std::string error;  // "" for success, "*" for the parser's own error
  };
  // White space may stand on either side of the value. Anything else after it is trailing data,
  // even a second valid value.
  const std::vector<Case> cases = {
      {"{}", ""},
      {"{}  \n", ""},
      {"\n\t{\"schema\":3}\r\n", ""},
      {"{}{}", kTrailingData},
      {"{}x", kTrailingData},
      {"{} \n{}", kTrailingData},
      {"{}\n\"text\"", kTrailingData},
      {"", "*"},
      {"   ", "*"},
      {"{\"schema\":", "*"},
      {"{\"schema\":\"two\"}", "*"},
  };
  for (const auto& c : cases) {
    auto p = put("one.json", c.content);
    Record r;
    std::string err = codeOf([&] { Read(p, r); });
    if (c.error == "*") {
      EXPECT_NE(err, "") << c.content;
      // When the first value does not decode, the decoder's error ends the read before the rest is
      // looked at, so the two failures stay distinct.
      EXPECT_NE(err, kTrailingData) << c.content;
    } else {
      EXPECT_EQ(err, c.error) << c.content;
    }
  }
}

// ---- Writing ----

TEST_F(StateFileTest, WriteIsCompactSortedAndEscaped) {
  Record r;
  r.schema = 2;
  r.name = "<a&b>";
  r.counts = {{"zeta", 1}, {"alpha", 2}};
  auto p = path("runtime.json");
  Write(p, r);
  EXPECT_EQ(contentOf(p),
            R"({"schema":2,"name":"\u003ca\u0026b\u003e","items":[],"counts":{"alpha":2,"zeta":1}})");
  EXPECT_EQ(modeOf(p), 0600u);
  Record back;
  Read(p, back);
  EXPECT_EQ(back.name, "<a&b>");
  EXPECT_EQ(back.counts.at("alpha"), 2);
}

TEST_F(StateFileTest, ModeIsExactWhateverTheUmask) {
  // Mask 0777 is the hardest case: a mode given only when creating the file would end up as 0000.
  // The names carry the numbers in decimal, so mask 0022 with mode 0644 writes "file-18-420".
  for (mode_t mask : {0000, 0022, 0077, 0777}) {
    for (mode_t mode : {0644, 0600}) {
      mode_t old = ::umask(mask);
      auto p = path("file-" + std::to_string(mask) + "-" + std::to_string(mode));
      Bytes(p, "data", mode);
      ::umask(old);
      EXPECT_EQ(modeOf(p), mode) << "umask " << std::oct << mask;
      EXPECT_EQ(contentOf(p), "data");
    }
  }
}

TEST_F(StateFileTest, RewriteReplacesTheFileWhole) {
  auto p = put("server.crt", "old content that is longer", 0644);
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  Record r;
  r.schema = 1;
  Write(p, r);
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  EXPECT_EQ(modeOf(p), 0600u);
  // The old file still holds its inode while the temporary one is made, so the two numbers cannot
  // coincide by reuse.
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over, not rewritten
  EXPECT_EQ(contentOf(p), R"({"schema":1,"name":"","items":[],"counts":{}})");
  Bytes(p, "", 0600);
  EXPECT_EQ(contentOf(p), "");
  EXPECT_TRUE(leftovers().empty());
}

// A file that already is what the write would leave is kept (its inode and
// times with it); anything else about it, bytes, bits, group or owner
// included, is replaced as Bytes replaces it.
TEST_F(StateFileTest, BytesIfChangedWritesOnlyWhatDiffersFromTheWrite) {
  const std::string data = "[Interface]\nListenPort = 51820\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;  // the file before; none for missing
    bool written;
  };
  // The starting files are mostly made with Bytes itself, so they have the mode, owner and group a
  // rewrite would give, and each case then differs in one respect.
  const std::vector<Case> cases = {
      {"the same bytes", [&](const std::string& p) { Bytes(p, data, 0600); }, false},
      {"missing", nullptr, true},
      {"one byte changed by hand",
       [&](const std::string& p) {
         std::string edited = data;
         // The last byte is the newline, so this turns port 51820 into 51821. The length stays the
         // same, which means the size test passes and the contents have to be compared.
         edited[edited.size() - 2] = '1';
         Bytes(p, edited, 0600);
       },
       true},
      {"a line added", [&](const std::string& p) { Bytes(p, data + "# note\n", 0600); }, true},
      {"cut short", [&](const std::string& p) { Bytes(p, data.substr(0, 10), 0600); }, true},
      {"empty", [&](const std::string& p) { Bytes(p, "", 0600); }, true},
      {"other bits",
       [&](const std::string& p) {
         Bytes(p, data, 0600);
         ::chmod(p.c_str(), 0640);
       },
       true},
      {"another group",
       [&](const std::string& p) {
         Bytes(p, data, 0600);
         // The -1 leaves the owner alone. A foreign group does not make the target untrusted, so
         // the file is rewritten and gets the process's group back.
         ASSERT_EQ(::chown(p.c_str(), -1, kOtherUid), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path("wg0.conf");
    // The cases share one name, so the previous file must go first; the "missing" case depends on
    // it.
    fs::remove(p);
    if (c.prepare) c.prepare(p);
    struct stat before {};
    const bool existed = ::stat(p.c_str(), &before) == 0;
    EXPECT_EQ(BytesIfChanged(p, data, 0600), c.written);
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(contentOf(p), data);
    EXPECT_EQ(modeOf(p), 0600u);
    EXPECT_EQ(after.st_uid, ::geteuid());
    EXPECT_EQ(after.st_gid, ::getegid());
    if (existed) {
      // A write renames a new file into place, so the inode and the modification time change
      // exactly when the call says it wrote. The missing case has nothing to compare with.
      EXPECT_EQ(after.st_ino != before.st_ino, c.written);
      EXPECT_EQ(
          after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_mtim.tv_sec != before.st_mtim.tv_sec,
          c.written);
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

// What Bytes refuses, BytesIfChanged refuses too, even with the same bytes.
TEST_F(StateFileTest, BytesIfChangedRefusesWhatBytesRefuses) {
  const std::string p = put("wg0.conf", "same");
  const std::string second = path("second");
  ASSERT_EQ(::link(p.c_str(), second.c_str()), 0);
  // The second link makes the comparison say "not the same" despite equal bytes, so the call goes
  // on to Bytes, whose target check throws.
  EXPECT_EQ(codeOf([&] { BytesIfChanged(p, "same", 0600); }), kUntrustedTarget);
  // Back to one link, so that the next refusal can only come from the owner.
  ASSERT_EQ(::unlink(second.c_str()), 0);
  ASSERT_EQ(::chown(p.c_str(), kOtherUid, -1), 0);
  EXPECT_EQ(codeOf([&] { BytesIfChanged(p, "same", 0600); }), kUntrustedTarget);
  const std::string link = path("link.conf");
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  EXPECT_EQ(codeOf([&] { BytesIfChanged(link, "same", 0600); }), kUntrustedTarget);
  const std::string open = mkdir("open", 0777);
  // No wg0.conf exists in there: the directory is judged before anything is looked up inside it.
  EXPECT_EQ(codeOf([&] { BytesIfChanged(open + "/wg0.conf", "same", 0600); }), kUntrustedDirectory);
}

TEST_F(StateFileTest, DirectoryTrust) {
  struct Case {
    const char* name;
    std::function<std::string(StateFileTest&)> makeDir;
    std::string error;
    std::string fault = "";  // what CheckDirectory's refusal says of it
  };
  // A directory fails when its mode shares a bit with 0022: 0770 leaves 0020 and 0702 leaves 0002,
  // while 0755 leaves nothing. The sticky bit does not excuse 01777, even though it limits who may
  // delete files there.
  const std::vector<Case> cases = {
      {"0755", [](StateFileTest& t) { return t.mkdir("d755", 0755); }, ""},
      {"0700", [](StateFileTest& t) { return t.mkdir("d700", 0700); }, ""},
      {"0770", [](StateFileTest& t) { return t.mkdir("d770", 0770); }, kUntrustedDirectory,
       "mode 0770, owner uid 0"},
      {"0702", [](StateFileTest& t) { return t.mkdir("d702", 0702); }, kUntrustedDirectory, "mode 0702"},
      {"sticky 01777", [](StateFileTest& t) { return t.mkdir("d1777", 01777); }, kUntrustedDirectory,
       "mode 1777"},
      {"foreign owner",
       [](StateFileTest& t) {
         auto d = t.mkdir("dother", 0755);
         EXPECT_EQ(::chown(d.c_str(), kOtherUid, kOtherUid), 0);
         return d;
       },
       kUntrustedDirectory, "mode 0755, owner uid " + std::to_string(kOtherUid)},
      {"symbolic link to a good directory",
       [](StateFileTest& t) {
         // The real directory would pass. The link is refused because the path is examined with
         // lstat, which does not follow it.
         auto real = t.mkdir("dreal", 0700);
         auto link = t.path("dlink");
         EXPECT_EQ(::symlink(real.c_str(), link.c_str()), 0);
         return link;
       },
       kUntrustedDirectory, "a symbolic link"},
      {"regular file", [](StateFileTest& t) { return t.put("dfile", ""); }, kUntrustedDirectory,
       "not a directory"},
  };
  for (const auto& c : cases) {
    std::string d = c.makeDir(*this);
    std::string err = codeOf([&] { Bytes(d + "/state.json", "{}", 0600); });
    EXPECT_EQ(err, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(contentOf(d + "/state.json"), "{}") << c.name;
    }
    // The check at start-up refuses the same directories, naming each.
    const std::string checked = codeOf([&] { CheckDirectory(d); });
    if (c.error.empty()) {
      EXPECT_EQ(checked, "") << c.name;
    } else {
      // Bytes throws the bare text, while CheckDirectory adds the path and the fault, as in
      // "untrusted state directory DIR: mode 0770, owner uid 0; ...".
      EXPECT_THAT(checked, StartsWith(std::string(kUntrustedDirectory) + " " + d + ": ")) << c.name;
      EXPECT_THAT(checked, HasSubstr(c.fault)) << c.name;
    }
  }
  try {
    // A missing directory is not called untrusted: lstat fails first, and the caller gets the
    // system's "no such file" error.
    Bytes(path("missing/state.json"), "{}", 0600);
    FAIL() << "wrote into a missing directory";
  } catch (const common::Error& e) {
    EXPECT_TRUE(common::isNotExist(e)) << e.what();
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StateFileTest, TargetTrust) {
  auto regular = put("other.json", "keep");
  struct Case {
    const char* name;
    std::function<std::string(StateFileTest&)> makeTarget;
    bool trusted;
  };
  // The mode of an existing target does not matter, since the file is replaced and not opened for
  // writing; 0000 is accepted. A path ending in a slash has an empty base name and is refused
  // before any lookup.
  const std::vector<Case> cases = {
      {"missing", [](StateFileTest& t) { return t.path("new.json"); }, true},
      {"own file with odd mode", [](StateFileTest& t) { return t.put("odd.json", "x", 0000); }, true},
      {"symbolic link",
       [&](StateFileTest& t) {
         auto link = t.path("link.json");
         EXPECT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
         return link;
       },
       false},
      {"dangling symbolic link",
       [](StateFileTest& t) {
         auto link = t.path("dangling.json");
         // Followed, this link would look like a missing file, which is allowed. The check
         // examines the link itself and so refuses it.
         EXPECT_EQ(::symlink("/nonexistent/zund", link.c_str()), 0);
         return link;
       },
       false},
      {"directory",
       [](StateFileTest& t) {
         fs::create_directory(t.path("dir.json"));
         return t.path("dir.json");
       },
       false},
      {"path ending in a slash", [](StateFileTest& t) { return t.mkdir("slash", 0700) + "/"; }, false},
      {"hard-linked file",
       [](StateFileTest& t) {
         auto p = t.put("hard.json", "x");
         EXPECT_EQ(::link(p.c_str(), t.path("hard2.json").c_str()), 0);
         return p;
       },
       false},
      {"foreign owner",
       [](StateFileTest& t) {
         auto p = t.put("foreign.json", "x");
         EXPECT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
         return p;
       },
       false},
      {"fifo",
       [](StateFileTest& t) {
         auto p = t.path("fifo.json");
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       false},
      {"socket",
       [](StateFileTest& t) {
         auto p = t.path("sock.json");
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         // bind creates the name in the directory, and closing the descriptor does not remove it,
         // so the socket file is still there for the check.
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
         return p;
       },
       false},
  };
  for (const auto& c : cases) {
    std::string target = c.makeTarget(*this);
    std::string err = codeOf([&] { Bytes(target, "new", 0600); });
    EXPECT_EQ(err, c.trusted ? "" : kUntrustedTarget) << c.name;
  }
  EXPECT_EQ(contentOf(regular), "keep");  // nothing written through the link
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StateFileTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  auto p = put("keys.json", "old");
  // Writing more than the file size limit fails half-way through the write.
  struct sigaction ignore {};
  // By default SIGXFSZ kills the process. Ignored, it lets the write fail with EFBIG, which Bytes
  // can report.
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldAction {};
  ::sigaction(SIGXFSZ, &ignore, &oldAction);
  rlimit oldLimit{};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  rlimit small = oldLimit;
  // Just the soft limit is lowered, so it can be raised again. With 16 bytes allowed, the
  // 4096-byte write cannot complete.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit and the signal's action are restored before the checks, so that the test program's
  // own output does not run into the limit.
  std::string err = codeOf([&] { Bytes(p, std::string(4096, 'x'), 0600); });
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);

  EXPECT_THAT(err, StartsWith("write " + path(".brenix-write-")));
  EXPECT_THAT(err, HasSubstr("File too large"));
  EXPECT_EQ(contentOf(p), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StateFileTest, FailedRenameLeavesNoTemporary) {
  auto p = put("runtime.json", "old");
  // Root can still create and fill the temporary file in this directory, but cannot rename it over
  // an immutable one. The failure therefore comes at the rename, with a complete temporary file to
  // clean up.
  if (!makeImmutable(p)) GTEST_SKIP() << "no immutable flag on this file system";
  std::string err = codeOf([&] { Bytes(p, "new", 0600); });
  EXPECT_THAT(err, StartsWith("rename " + path(".brenix-write-")));
  immutable_.clear();
  EXPECT_EQ(contentOf(p), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StateFileTest, UnwritableDirectoryFailsCleanly) {
  auto d = mkdir("locked", 0700);
  auto p = put("locked/state.json", "old");
  // Permission bits would not stop root, so the flag is what makes the directory unwritable. It
  // still passes the trust check, and the failure comes when the temporary file is created.
  if (!makeImmutable(d)) GTEST_SKIP() << "no immutable flag on this file system";
  std::string err = codeOf([&] { Bytes(p, "new", 0600); });
  EXPECT_THAT(err, StartsWith("open " + d + "/.brenix-write-"));
  immutable_.clear();
  EXPECT_EQ(contentOf(p), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StateFileTest, ReadersSeeWholeContentsWhileWritersReplaceIt) {
  auto p = path("shared.json");
  Record first;
  first.name = std::string(10000, 'a');
  // The file must exist before the reader starts, or its first reads could count as failures.
  Write(p, first);
  std::atomic<int> torn = 0;
  std::atomic<int> failed = 0;
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) {
      Record r;
      try {
        Read(p, r);
      } catch (const std::exception&) {
        // A file replaced between the reader's open and its fstat shows no links. readTrusted then
        // opens the name again, so this count stays zero only while that retry works.
        ++failed;
        continue;
      }
      // Each version is 10000 copies of one letter, so a wrong length or a second letter means
      // that parts of two versions were mixed. The length is tested first, which keeps name[0]
      // valid.
      if (r.name.size() != 10000 || r.name.find_first_not_of(r.name[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> writeFailed = 0;
  for (char ch : {'b', 'c', 'd', 'e'}) {
    // The letter is captured by value because the loop variable is gone by the time the thread may
    // use it; the counters and the path are shared by reference.
    writers.emplace_back([&, ch] {
      Record r;
      r.name = std::string(10000, ch);
      for (int i = 0; i < 50; ++i) {
        try {
          Write(p, r);
        } catch (const std::exception&) {
          // Counted here because an exception leaving a thread's function would end the whole
          // program. Four writers make 200 replacements, and a target caught without links while
          // another writer renames over it must be looked at again, not refused.
          ++writeFailed;
        }
      }
    });
  }
  // The writers are joined before the reader is told to stop, so reading goes on during all the
  // replacements. The counters are checked once no thread can change them.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(writeFailed, 0);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace statefile
