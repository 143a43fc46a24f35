/*
 * Archives are built in memory, written to a temporary directory and unpacked with Extract, and
 * the tests compare the resulting trees, modes and error codes. Most archives start from kFiles
 * and a manifest derived from it, then differ in one respect, so the expected code shows which
 * check refused them. The hostile cases form a table of functions that return archive bytes; one
 * loop writes each result, takes a snapshot of the disk, unpacks and compares. A refused archive
 * must leave that snapshot unchanged. The last tests go to the limits that must still be accepted,
 * in size, entry count, name length and directory depth.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/tree.h"
#include "support/tempdir.h"
#include "zundbackup/archive_testing.h"
#include "zundbackup/backup.h"
#include "zundbackup/names.h"

namespace zundbackup {
namespace {

namespace fs = std::filesystem;
using namespace zundbackup::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// lstat reports on a link itself and not on its target. A missing path gives 0, which matches none
// of the modes expected here, and the mask 07777 keeps the setuid, setgid and sticky bits so that
// a stray one fails the comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted because a directory iterator promises no order. A missing directory gives the same empty
// list as an empty one, so a test that cares must check its existence or mode as well.
std::vector<std::string> dirNames(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The order matters, because cases address files by index: with the manifest in front, all[1] is
// runtime/runtime.json and all[5] is web/admin.json. The names are in byte order, where
// "web/a.json" precedes "web/a/b" since '.' is 0x2e and '/' is 0x2f. A file inserted in the middle
// would redirect those edits.
const std::vector<TarEntry> kFiles = {
    {"runtime/runtime.json", "{\"revision\":3}", '0', 0600},
    {"runtime/vpn/servers/wireguard--office.json", "{}", '0', 0600},
    {"web/a.json", "", '0', 0644},
    {"web/a/b", "nested", '0', 0600},
    {"web/admin.json", "{\"users\":[]}", '0', 0600},
};

class ExtractTest : public BackupFixture {};

TEST_F(ExtractTest, RoundTripOfBothTrees) {
  put(webDir(), "admin.json", "{\"users\":[]}", 0600);
  put(webDir(), "server.crt", "-----BEGIN CERTIFICATE-----\n", 0644);
  put(webDir(), "server.key", "KEY", 0600);
  put(webDir(), "a.json", "", 0644);
  put(webDir(), "a/b", "nested", 0600);
  // A last element of 200 bytes does not fit the 100-byte name field of a tar header, so this file
  // takes the path through an extended header.
  put(webDir(), "d/" + std::string(200, 'n'), "long", 0600);
  put(webDir(), "caf\xc3\xa9.json", "utf-8 name", 0600);
  std::string binary;
  // 7919 is odd, so each run of 256 bytes holds every byte value once, zero included (i = 1 gives
  // 239). At 256 KiB the content also spans several of the readers' 64 KiB buffers. The largest
  // product, 262143 * 7919, is still just below the limit of a 32-bit int.
  for (int i = 0; i < 256 * 1024; ++i) binary += static_cast<char>(i * 7919 % 256);
  put(runtimeDir(), "runtime.json", "{}", 0600);
  put(runtimeDir(), "vpn/servers/wireguard--office.json", binary, 0644);
  Manifest made = create();

  // An earlier destination is replaced, not merged.
  put(destination(), "web/stale.json", "old");
  Manifest got = Extract(archivePath(), destination());
  EXPECT_EQ(got, made);

  EXPECT_EQ(snapshot(destination() / "web", false), snapshot(webDir(), false));
  EXPECT_EQ(snapshot(destination() / "runtime", false), snapshot(runtimeDir(), false));
  // The manifest is returned to the caller and not written, so the two trees are all that stands
  // here.
  EXPECT_THAT(dirNames(destination()), ElementsAre("runtime", "web"));
  EXPECT_EQ(modeOf(destination()), 0700u);
  EXPECT_EQ(modeOf(destination() / "web"), 0700u);
  EXPECT_EQ(modeOf(destination() / "runtime" / "vpn" / "servers"), 0700u);
  EXPECT_EQ(modeOf(destination() / "web" / "server.key"), 0600u);
  EXPECT_EQ(modeOf(destination() / "web" / "server.crt"), 0644u);
}

// writeFile passes the manifest's mode to openat and does not set it again afterwards, so the
// umask takes its bits away: 0644 without 077 is 0600.
TEST_F(ExtractTest, FileModesFollowTheUmask) {
  ::umask(077);
  upload(withManifest({{"web/server.crt", "CERT", '0', 0644}}));
  extract();
  EXPECT_EQ(modeOf(destination() / "web" / "server.crt"), 0600u);
}

// readArchive collects all entries before anything is compared with the manifest, so its position
// in the stream has no effect. The second part puts it after the two runtime files.
TEST_F(ExtractTest, ManifestMayStandAnywhere) {
  std::vector<TarEntry> files = kFiles;
  TarEntry manifest = manifestEntry(manifestOf(kFiles));
  std::vector<TarEntry> last = files;
  last.push_back(manifest);
  upload(last);
  EXPECT_EQ(extract(), manifestOf(kFiles));

  std::vector<TarEntry> middle = files;
  middle.insert(middle.begin() + 2, manifest);
  upload(middle);
  EXPECT_EQ(extract(), manifestOf(kFiles));
}

TEST_F(ExtractTest, EntriesInAnyOrderAreWrittenInManifestOrder) {
  std::vector<TarEntry> all = withManifest(kFiles);
  // The manifest stays first and only the files behind it are reversed. Entries are kept in a map
  // by name, and writing walks the manifest's list, so the order in the tar is lost on the way.
  std::reverse(all.begin() + 1, all.end());
  upload(all);
  Manifest m = extract();
  EXPECT_EQ(m, manifestOf(kFiles));
  EXPECT_EQ(testsupport::readFile(destination() / "web" / "a" / "b"), "nested");
}

// Zero listed files match zero entries, so the archive is compatible and the destination is still
// removed and created anew. The mode check at the end tells the empty directory from a missing
// one.
TEST_F(ExtractTest, ManifestWithoutFilesGivesAnEmptyDestination) {
  put(destination(), "old/file", "x");
  upload(withManifest({}));
  Manifest m = extract();
  EXPECT_THAT(m.files, IsEmpty());
  EXPECT_THAT(dirNames(destination()), IsEmpty());
  EXPECT_EQ(modeOf(destination()), 0700u);
}

TEST_F(ExtractTest, ManifestKeysTheRecordLacksAreIgnored) {
  Manifest m = manifestOf(kFiles);
  common::json::Value v = common::json::toValue(m);
  // One unknown key at the top and one inside a file record, because decoding has to skip them at
  // both levels.
  v["comment"] = "from a later version";
  v["files"][0]["owner"] = "root";
  std::vector<TarEntry> all = kFiles;
  all.insert(all.begin(), TarEntry{kManifestName, common::json::encodeValue(v)});
  upload(all);
  EXPECT_EQ(extract(), m);
}

TEST_F(ExtractTest, DestinationCreatedWithItsParents) {
  upload(withManifest(kFiles));
  fs::path deep = root() / "a" / "b" / "stage";
  Extract(uploadPath(), deep);
  EXPECT_EQ(modeOf(root() / "a"), 0700u);
  EXPECT_EQ(testsupport::readFile(deep / "web" / "admin.json"), "{\"users\":[]}");
}

// The archive is valid, so phase 1 passes and the failure comes from phase 2, where a regular file
// stands in the destination's path. The caller then sees the system's text and not one of the
// archive codes.
TEST_F(ExtractTest, WriteFailureIsTheSystemsError) {
  upload(withManifest(kFiles));
  testsupport::writeFile(root() / "file", "x", 0600);
  std::string err = codeOf([&] { Extract(uploadPath(), (root() / "file" / "stage").string()); });
  EXPECT_THAT(err, ::testing::HasSubstr("Not a directory"));
}

// ---- hostile archives ----

// A tar stream with a pax header before the entries, for the stream bomb.
std::string paxHeader(const std::string& key, size_t recordLength) {
  // "LEN key=value\n", where LEN counts the whole record.
  std::string head = std::to_string(recordLength) + " " + key + "=";
  // The value fills what the head and the newline leave. For "comment" and 1000000 the head
  // "1000000 comment=" is 16 bytes, which leaves 999983 times 'a'. recordLength must be at least
  // the head plus one, or the unsigned subtraction wraps.
  std::string record = head + std::string(recordLength - head.size() - 1, 'a') + "\n";
  return tarHeader("PaxHeader/x", 'x', record.size(), 0600) + padded(record);
}

// An empty code marks a control, which must unpack. The bytes are made only when the loop reaches
// the case, so the large archives do not exist all at once, and root lets a case name a path in
// the temporary directory.
struct HostileCase {
  std::string name;
  std::function<std::string(const fs::path& root)> archive;  // the file's bytes
  std::string code;
};

std::function<std::string(const fs::path&)> entries(std::vector<TarEntry> all) {
  return [all](const fs::path&) { return gzip(tarStream(all)); };
}

// Well-formed apart from the entries added after the manifest and kFiles.
std::function<std::string(const fs::path&)> plus(std::vector<TarEntry> extra) {
  // The manifest does not list the extra entries. A harmless one therefore ends as kIncompatible
  // because the counts differ, while kInvalid shows that readEntry refused the entry itself before
  // the manifest was compared.
  std::vector<TarEntry> all = withManifest(kFiles);
  all.insert(all.end(), extra.begin(), extra.end());
  return entries(all);
}

// kFiles with a manifest edited by `edit`.
std::function<std::string(const fs::path&)> manifestEdited(std::function<void(Manifest&)> edit) {
  Manifest m = manifestOf(kFiles);
  // Only the manifest changes; the tar entries keep the names, modes and contents of kFiles.
  edit(m);
  std::vector<TarEntry> all = kFiles;
  all.insert(all.begin(), manifestEntry(m));
  return entries(all);
}

std::vector<TarEntry> manyFiles(size_t count) {
  std::vector<TarEntry> files;
  for (size_t i = 0; i < count; ++i) files.push_back({"web/f" + std::to_string(i), ""});
  return files;
}

std::vector<HostileCase> hostileCases() {
  // The expected codes depend on the order of the checks: type, name and size of each entry, then
  // the running total, then schema, product and file count, and last the comparison file by file.
  // A case has to pass everything before the check it is meant for.
  std::vector<HostileCase> cases = {
      // Links and special files.
      {"symbolic link", plus({{"web/link", "", '2', 0777, "/etc/shadow"}}), kInvalid},
      {"symbolic link replacing a listed file",
       entries({manifestEntry(manifestOf({{"web/x", ""}})), {"web/x", "", '2', 0777, "/etc"}}), kInvalid},
      {"hard link", plus({{"web/hard", "", '1', 0600, "/etc/shadow"}}), kInvalid},
      {"hard link to an entry", plus({{"web/hard", "", '1', 0600, "web/admin.json"}}), kInvalid},
      {"directory", plus({{"web/dir/", "", '5', 0700}}), kInvalid},
      {"directory without a slash", plus({{"web/dir", "", '5', 0700}}), kInvalid},
      {"character device", plus({{"web/null", "", '3', 0600}}), kInvalid},
      {"block device", plus({{"web/sda", "", '4', 0600}}), kInvalid},
      {"named pipe", plus({{"web/fifo", "", '6', 0600}}), kInvalid},
      // The restore's side directories at the top of a tree: it could
      // only refuse them after stopping the services. Deeper down the same
      // name is plain content.
      {"a .restore-old at the web tree's top",
       entries(withManifest({{"web/admin.json", "{}"}, {"web/.restore-old/x", "x"}})), kReservedName},
      {"a file named .restore-new at the runtime tree's top",
       entries(withManifest({{"runtime/.restore-new", "x"}})), kReservedName},
      {"a .restore-old deeper down", entries(withManifest({{"web/a/.restore-old/x", "x"}})), ""},
      // Names that leave the destination or the two trees.
      {"parent element", plus({{"web/../escape", "x"}}), kInvalid},
      {"parent element at the start", plus({{"../escape", "x"}}), kInvalid},
      {"parent elements deep", plus({{"web/a/../../../escape", "x"}}), kInvalid},
      {"absolute name", plus({{"/escape", "x"}}), kInvalid},
      {"absolute name inside the tree",
       [](const fs::path& root) {
         return gzip(tarStream(withManifest({{(root / "escape").string(), "x"}})));
       },
       kInvalid},
      {"name outside both trees", plus({{"x", "x"}}), kInvalid},
      {"doubled slash", plus({{"web//x", "x"}}), kInvalid},
      {"dot element", plus({{"web/./x", "x"}}), kInvalid},
      {"backslash", plus({{"web\\..\\escape", "x"}}), kInvalid},
      {"element longer than a file system takes",
       entries(withManifest({{"web/" + std::string(kMaxElementBytes + 1, 'a'), "x"}})), kInvalid},
      {"control: the longest element a file system takes",
       entries(withManifest({{"web/" + std::string(kMaxElementBytes, 'a'), "x"}})), ""},
      {"name longer than a file system takes",
       [](const fs::path&) {
         // Each element is a harmless 100 bytes, so only the total length can be refused. The loop
         // stops at most 101 bytes past kMaxNameBytes.
         std::string name = "web";
         while (name.size() <= kMaxNameBytes) name += "/" + std::string(100, 'n');
         return gzip(tarStream(withManifest({{name, "x"}})));
       },
       kInvalid},
      // Duplicates.
      {"duplicate name", plus({{"web/admin.json", "{\"users\":[\"evil\"]}"}}), kInvalid},
      {"second manifest", plus({manifestEntry(manifestOf(kFiles))}), kInvalid},
      {"manifest listing a file twice",
       [](const fs::path&) {
         // Two different entries match the manifest's count of two, so the archive gets past
         // checkCompatible and the repeated path is what fails. With one entry the code would be
         // kIncompatible.
         std::vector<TarEntry> files = {{"web/a", "1"}, {"web/b", "1"}};
         Manifest m = manifestOf({{"web/a", "1"}, {"web/a", "1"}});
         return gzip(tarStream({manifestEntry(m), files[0], files[1]}));
       },
       kInvalid},
      {"manifest listing itself", manifestEdited([](Manifest& m) { m.files[0].path = "manifest.json"; }),
       kInvalid},
      {"manifest listing an unsafe name",
       manifestEdited([](Manifest& m) { m.files[0].path = "web/../runtime/runtime.json"; }), kInvalid},
      // Sizes that lie.
      {"size larger than the data",
       [](const fs::path&) {
         // The header promises 5000 bytes where the manifest lists five. Whether the stream ends
         // short or later blocks are taken for content, the result cannot match.
         std::string tar = tarEntry(manifestEntry(manifestOf({{"web/a", "12345"}}))) +
                           tarHeader("web/a", '0', 5000, 0600) + padded("12345");
         return gzip(tar + tarEnd());
       },
       kInvalid},
      {"size larger than the data at the end of the stream",
       [](const fs::path&) {
         return gzip(tarEntry(manifestEntry(manifestOf({{"web/a", "12345"}}))) +
                     tarHeader("web/a", '0', 5000, 0600) + "12345");
       },
       kInvalid},
      {"size smaller than the data",
       [](const fs::path&) {
         // The first ten bytes agree with both header and manifest, so this entry passes. The
         // reader then skips to the next 512-byte boundary and finds a block of 'd' where a header
         // should stand, which next() refuses.
         std::string data(2000, 'd');
         return gzip(tarEntry(manifestEntry(manifestOf({{"web/a", data.substr(0, 10)}}))) +
                     tarHeader("web/a", '0', 10, 0600) + padded(data) + tarEnd());
       },
       kInvalid},
      {"manifest size differs from the entry", manifestEdited([](Manifest& m) { m.files[4].size += 1; }),
       kInvalid},
      // Limits.
      {"declared size over the limit",
       [](const fs::path&) {
         // The zeros cover the declared size, so the data is not cut short and the size alone is
         // at fault. A single entry over the limit is kInvalid; kTooLarge is kept for the total.
         Gzipper g;
         g.add(tarHeader("web/big", '0', static_cast<std::uint64_t>(kMaxBytes) + 1, 0600));
         g.addZeros(static_cast<std::uint64_t>(kMaxBytes) + 512);
         return g.finish();
       },
       kInvalid},
      {"gzip bomb: sizes over the limit together",
       [](const fs::path&) {
         Gzipper g;
         // Each part is within the limit alone, but three times 30 MiB is not. The total is
         // checked before an entry's content is read, so no manifest or end marker is needed to
         // get the code.
         for (int i = 0; i < 3; ++i) {
           g.add(tarHeader("web/part" + std::to_string(i), '0', 30 << 20, 0600));
           g.addZeros(30 << 20);
         }
         return g.finish();
       },
       kTooLarge},
      {"gzip bomb: headers that unpack beyond any archive of ours",
       [](const fs::path&) {
         // Every entry is within the limits, and so is each run of pax
         // headers before it; together they unpack past anything Create
         // can make.
         Gzipper g;
         std::string header = paxHeader("comment", 1000000);
         std::vector<TarEntry> files = manyFiles(6);
         // Six files and the manifest make seven entries with 20 headers each, so 140 headers of
         // about 1 MB. Their bytes are not part of any entry's size and never reach the running
         // total; only the count of unpacked bytes in TarReader stops them, hence kInvalid and not
         // kTooLarge.
         for (const TarEntry& e : withManifest(files)) {
           for (int i = 0; i < 20; ++i) g.add(header);
           g.add(tarEntry(e));
         }
         g.add(tarEnd());
         return g.finish();
       },
       kInvalid},
      {"too many entries",
       [](const fs::path&) { return gzip(tarStream(withManifest(manyFiles(kMaxFiles + 1)))); },
       kTooManyFiles},
      {"two trees of 3000 files",
       [](const fs::path&) {
         // The entry limit counts both trees together, here 6000 files and the manifest.
         std::vector<TarEntry> files = manyFiles(3000);
         for (int i = 0; i < 3000; ++i) files.push_back({"runtime/r" + std::to_string(i), ""});
         return gzip(tarStream(withManifest(files)));
       },
       kTooManyFiles},
      // Manifest.
      {"no manifest", entries(kFiles), kIncompatible},
      {"schema 2", manifestEdited([](Manifest& m) { m.schema = 2; }), kIncompatible},
      {"another product", manifestEdited([](Manifest& m) { m.product = "other"; }), kIncompatible},
      {"product with a trailing blank", manifestEdited([](Manifest& m) { m.product = "zund-vpn-server "; }),
       kIncompatible},
      {"entry the manifest does not list", plus({{"web/extra", "x"}}), kIncompatible},
      {"listed file missing",
       [](const fs::path&) {
         // Renaming keeps the count at five, so checkCompatible passes and the lookup of
         // web/admin.json fails. Dropping the entry would give kIncompatible.
         std::vector<TarEntry> all = withManifest(kFiles);
         all.back().name = "web/other.json";
         return gzip(tarStream(all));
       },
       kInvalid},
      {"manifest not JSON", entries({{kManifestName, "not json"}, {"web/a", ""}}), kInvalid},
      {"manifest with trailing data",
       [](const fs::path&) {
         std::vector<TarEntry> all = withManifest(kFiles);
         // After the first value only JSON white space may follow: the blank is accepted and the
         // brace is refused.
         all[0].data += " {}";
         return gzip(tarStream(all));
       },
       kInvalid},
      {"manifest with a wrong type", entries({{kManifestName, "{\"schema\":\"1\"}"}}), kInvalid},
      {"manifest with a bad time", entries({{kManifestName, "{\"schema\":1,\"created_at\":\"yesterday\"}"}}),
       kInvalid},
      // Modes.
      {"mode 0640 in manifest and header",
       [](const fs::path&) {
         std::vector<TarEntry> files = {{"web/g.json", "{}", '0', 0640}};
         return gzip(tarStream(withManifest(files)));
       },
       kInvalid},
      {"header mode differs from the manifest",
       [](const fs::path&) {
         std::vector<TarEntry> all = withManifest(kFiles);
         // Both 0600 and 0644 are allowed modes, so only the comparison of header and manifest can
         // refuse this.
         all[1].mode = 0644;
         return gzip(tarStream(all));
       },
       kInvalid},
      {"executable mode", manifestEdited([](Manifest& m) { m.files[0].mode = 0755; }), kInvalid},
      // Digests.
      {"content altered",
       [](const fs::path&) {
         std::vector<TarEntry> all = withManifest(kFiles);
         // Turns the 'u' of "users" into 'X'. The length stays the same, so the size check passes
         // and the digest has to catch it.
         all[5].data[2] = 'X';
         return gzip(tarStream(all));
       },
       kChecksumMismatch},
      {"upper-case digest", manifestEdited([](Manifest& m) {
         // Digests are compared as text in lower case, so the same value in capitals does not
         // match.
         for (char& c : m.files[3].sha256) c = static_cast<char>(std::toupper(c));
       }),
       kChecksumMismatch},
      // Layout that could only fail halfway through writing.
      {"file where a directory is needed",
       [](const fs::path&) {
         // Both names are valid and distinct. Cutting "web/a/b" at its slashes gives "web", which
         // is not listed, and "web/a", which is.
         return gzip(tarStream(withManifest({{"web/a", "file"}, {"web/a/b", "below"}})));
       },
       kInvalid},
      // Not a gzip-compressed tar.
      {"plain tar", [](const fs::path&) { return tarStream(withManifest(kFiles)); }, kInvalid},
      {"empty file", [](const fs::path&) { return std::string(); }, kInvalid},
      {"gzip of text", [](const fs::path&) { return gzip("hello, world\n"); }, kInvalid},
      {"gzip of gzip", [](const fs::path&) { return gzip(gzip(tarStream(withManifest(kFiles)))); }, kInvalid},
      {"truncated gzip",
       [](const fs::path&) {
         std::string bytes = gzip(tarStream(withManifest(kFiles)));
         return bytes.substr(0, bytes.size() / 2);
       },
       kInvalid},
      {"bad gzip header",
       [](const fs::path&) {
         std::string bytes = gzip(tarStream(withManifest(kFiles)));
         bytes[2] = 7;  // no such compression method
         return bytes;
       },
       kInvalid},
      {"corrupt compressed data",
       [](const fs::path&) {
         std::string bytes = gzip(tarStream(withManifest(kFiles)));
         // The fixed gzip header takes the first ten bytes and stays intact, so the stream is
         // still recognised and fails only while unpacking.
         for (size_t i = 20; i < 40; ++i) bytes[i] = static_cast<char>(~bytes[i]);
         return bytes;
       },
       kInvalid},
      {"bad header checksum",
       [](const fs::path&) {
         std::string tar = tarStream(withManifest(kFiles));
         tar[512 * 3] ^= 1;
         return gzip(tar);
       },
       kInvalid},
      {"archive file over the limit",
       [](const fs::path&) {
         std::string bytes = gzip(tarStream(withManifest(kFiles)));
         // The valid archive stays at the front, so only the file's size is wrong, and openArchive
         // refuses it before reading a byte.
         bytes.resize(static_cast<size_t>(kMaxBytes) + 1, '\0');
         return bytes;
       },
       kInvalid},
  };
  return cases;
}

class HostileArchiveTest : public BackupFixture {};

TEST_F(HostileArchiveTest, RefusedWithItsCodeAndNothingWritten) {
  for (const HostileCase& c : hostileCases()) {
    SCOPED_TRACE(c.name);
    // A control before this case has replaced the destination, so each round starts from the same
    // previous restore. The snapshot has to come after the upload is written, or the upload itself
    // would count as a change.
    common::removeAll(destination());
    put(destination(), "web/keep.json", "previous restore");
    writeBytes(uploadPath(), c.archive(root()));
    std::set<std::string> uploaded = snapshot(root());

    std::string code = codeOf([&] { extract(); });
    if (c.code.empty()) {
      // Control: the same shape within bounds passes.
      EXPECT_EQ(code, "");
      continue;
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(snapshot(root()), uploaded) << "nothing changed on disk";
    EXPECT_FALSE(fs::exists(root() / "escape"));
    // The snapshot covers root only, so places above it are probed by name.
    EXPECT_FALSE(fs::exists(root().parent_path() / "escape"));
    EXPECT_FALSE(fs::exists("/escape"));
  }
}

// The counterpart to the loop above, which starts with a destination in place: a refusal must not
// create one either.
TEST_F(HostileArchiveTest, NoDestinationStaysNone) {
  writeBytes(uploadPath(), plus({{"web/link", "", '2', 0777, "/etc"}})(root()));
  EXPECT_EQ(codeOf([&] { extract(); }), kInvalid);
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(HostileArchiveTest, BoundOnUnpackedDataAdmitsTheLargestArchiveOfOurs) {
  // As many files as allowed, each under the longest name a file system
  // takes (so each needs a pax header), and content up to the limit.
  std::string dirs = "web";
  // Fifteen elements of 251 bytes with their slashes, after "web", make 3768 bytes; the leaf below
  // fills the rest. Its number comes first to keep the names distinct.
  for (int i = 0; i < 15; ++i) dirs += "/" + std::string(250, 'd');
  std::vector<TarEntry> files;
  for (size_t i = 0; i + 1 < kMaxFiles; ++i) {
    std::string leaf = "f" + std::to_string(i);
    files.push_back({dirs + "/" + leaf + std::string(kMaxElementBytes - leaf.size(), 'n'), ""});
  }
  files.push_back({dirs + "/big", ""});
  auto manifestLength = [&] {
    return static_cast<std::int64_t>(manifestEntry(manifestOf(files)).data.size());
  };
  // Twice: the first round changes the number of digits of the size.
  for (int round = 0; round < 2; ++round) {
    // The manifest counts towards kMaxBytes too, so the content gets what the manifest leaves. The
    // digest has a fixed length, so only the digits of the size can shift the sum, and the
    // assertion below confirms that it has settled.
    files.back().data.assign(static_cast<size_t>(kMaxBytes - manifestLength()), 'z');
  }
  ASSERT_EQ(static_cast<std::int64_t>(files.back().data.size()) + manifestLength(), kMaxBytes);
  ASSERT_TRUE(nameFits(files.front().name));
  ASSERT_GT(files.front().name.size(), 4000u);

  upload(withManifest(files));
  EXPECT_EQ(extract().files.size(), kMaxFiles);
}

TEST_F(HostileArchiveTest, ArchivePathThatIsNotAPlainFile) {
  upload(withManifest(kFiles));
  // The link case points at this valid archive, so it can fail only for being a link.
  fs::path valid = uploadPath();
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;
  };
  const Case cases[] = {
      {"missing", [&] { return root() / "missing.tar.gz"; }},
      {"directory", [&] { return root(); }},
      {"link to a valid archive",
       [&] {
         fs::path link = root() / "link.tar.gz";
         fs::create_symlink(valid, link);
         return link;
       }},
      {"named pipe",
       [&] {
         // Opened without blocking: no writer ever comes.
         fs::path fifo = root() / "fifo.tar.gz";
         ::mkfifo(fifo.c_str(), 0600);
         return fifo;
       }},
      {"device", [&] { return fs::path("/dev/zero"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = c.arrange();
    EXPECT_EQ(codeOf([&] { Extract(path, destination()); }), kInvalid);
    EXPECT_FALSE(fs::exists(destination()));
  }
}

// The manifest is the one entry beyond kMaxFiles. After the last entry the loop must still call
// next() once to see the end, which is why readArchive refuses only a count above kMaxEntries, not
// one equal to it.
TEST_F(HostileArchiveTest, FourThousandNinetySevenEntriesIsTheLimit) {
  upload(withManifest(manyFiles(kMaxFiles)));
  EXPECT_EQ(extract().files.size(), kMaxFiles);
}

// A soft descriptor limit for the scope of a test.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // Only the soft limit goes down. An unprivileged process could not raise a lowered hard limit
    // again.
    struct rlimit lowered = old_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // Runs as well when a failed ASSERT leaves the test early, so later tests get the old limit
  // back.
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_ {};
};

// A chain of directories as deep as the names allow (2,000 levels in
// 4,005 bytes), under a limit of 64 descriptors: unpacking it, archiving
// the unpacked trees again and removing them each hold a few handles,
// whatever the depth.
TEST_F(HostileArchiveTest, TwoThousandLevelsNeedNoMoreDescriptorsThanOne) {
  std::string deep = "web";
  for (int i = 0; i < 2000; ++i) deep += "/d";
  deep += "/f";
  ASSERT_EQ(deep.size(), 4005u);
  upload(withManifest({{"web/admin.json", "{}"}, {deep, "deep"}, {"runtime/runtime.json", "{}"}}));
  {
    // openParent holds the current directory and the next one, and closes the former as it moves
    // on. Keeping the whole chain open would exceed 64 long before level 2000.
    DescriptorLimit limit(64);
    EXPECT_EQ(codeOf([&] { extract(); }), "");
    Manifest again;
    EXPECT_EQ(codeOf([&] {
                again = Create(archivePath(), destination() / "web", destination() / "runtime",
                               "0.1.0~zund19", "abc", *common::parseRFC3339("2025-03-14T09:30:05Z"));
              }),
              "");
    ASSERT_EQ(again.files.size(), 3u);
    // The deep file comes last because "web/admin.json" sorts before "web/d". Comparing inside
    // EXPECT_TRUE keeps the 4005-byte paths out of a failure message.
    EXPECT_TRUE(again.files[2].path == deep);
    EXPECT_EQ(codeOf([&] { common::removeAll(destination()); }), "");
  }
  EXPECT_FALSE(fs::exists(destination()));
}

}  // namespace
}  // namespace zundbackup
