/*
 * Builds small test packages, offers them in a signed repository on disk and puts private
 * package-manager state in front of the host's. A package goes from buildDeb through add into the
 * pool, and publish then indexes and signs what lies there, so publish has to follow the last add.
 * The constructor makes the signing key and exports the public half that sourceText names for APT.
 * Isolation has to come before a source is written to /etc/apt, because it mounts an empty tmpfs
 * there.
 */
#include "support/apt_repo.h"

#include <stdexcept>
#include <vector>

#include "common/command.h"
#include "support/ns.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

// Standard output alone (apt-ftparchive writes its index there).
std::string stdoutOf(const std::vector<std::string>& argv) {
  auto ctx = common::Context::background().withTimeout(kCommandTimeout);
  // argv[0] is the program and the rest its arguments, so argv must not be empty.
  auto r =
      common::ExecRunner().RunStdout(ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (!r.ok())
    throw std::runtime_error("command failed: " + argv[0] + ": " + r.error->text() + "\n" + r.errorOutput);
  return r.output;
}

// Every gpg call names its own home directory, so the keyring of the user running the tests is not
// used. With --batch gpg never stops to ask.
std::vector<std::string> gpg(const fs::path& home, std::vector<std::string> args) {
  std::vector<std::string> argv = {"gpg", "--batch", "--quiet", "--homedir", home.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// World-readable, so APT's fetcher (user _apt) reads the repository.
void makeReadable(const fs::path& dir) {
  // Replaces the mode with 0755 whatever the umask was.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

fs::path buildDeb(const fs::path& dir, const DebSpec& spec) {
  const fs::path root = dir / (spec.name + "_" + spec.version + ".tree");
  // Leftovers of an earlier build with the same name and version would otherwise end up in the
  // package.
  fs::remove_all(root);
  fs::create_directories(root / "DEBIAN");
  for (const auto& [path, content] : spec.files) {
    // An absolute path would replace root in this join and write outside the tree, hence the rule
    // of no leading slash.
    fs::create_directories((root / path).parent_path());
    writeFile(root / path, content);
  }
  // dpkg-deb refuses maintainer scripts that are not executable.
  for (const auto& [name, text] : spec.scripts) writeFile(root / "DEBIAN" / name, text, 0755);
  writeFile(root / "DEBIAN" / "control",
            "Package: " + spec.name + "\nVersion: " + spec.version +
                "\nArchitecture: all\nMaintainer: zund tests <tests@zund.invalid>\n"
                "Section: misc\nPriority: optional\nDescription: test package " +
                spec.name + "\n");
  const fs::path deb = dir / (spec.name + "_" + spec.version + "_all.deb");
  // Files in the package belong to root whoever runs the build.
  mustRun({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.string(), deb.string()});
  fs::remove_all(root);
  return deb;
}

// gpgHome_ is built from dir_, not from the moved-from parameter, and so relies on dir_ being
// declared first. For /tmp/x/repo it is /tmp/x/repo.gnupg, outside the tree that gets indexed.
AptRepository::AptRepository(fs::path dir) : dir_(std::move(dir)), gpgHome_(dir_.string() + ".gnupg") {
  fs::create_directories(dir_ / "pool");
  makeReadable(dir_);
  makeReadable(dir_ / "pool");
  // A temporary directory above it may be private to root: let the fetcher through.
  for (fs::path p = dir_.parent_path(); p != p.parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  fs::create_directories(gpgHome_);
  // gpg complains about a home directory that others can access.
  fs::permissions(gpgHome_, fs::perms::owner_all);
  mustRun(gpg(gpgHome_, {"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                         "zund test repository <repository@zund.invalid>", "ed25519", "sign", "never"}));
  // In batch mode gpg does not overwrite an existing output file.
  fs::remove(keyring());
  mustRun(gpg(gpgHome_, {"--output", keyring().string(), "--export"}));
  fs::permissions(keyring(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
}

// An exception leaving a destructor would end the whole test program, so everything is caught.
AptRepository::~AptRepository() {
  try {
    run({"gpgconf", "--homedir", gpgHome_.string(), "--kill", "gpg-agent"});
  } catch (...) {
    // The agent dies with the test's pid namespace anyway.
  }
}

void AptRepository::add(const fs::path& deb) {
  // A package rebuilt under the same file name replaces the old one; the index keeps the old
  // checksum until the next publish().
  fs::copy_file(deb, dir_ / "pool" / deb.filename(), fs::copy_options::overwrite_existing);
  fs::permissions(dir_ / "pool" / deb.filename(), fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read | fs::perms::others_read);
}

// The order matters: Release lists the checksum of Packages, and InRelease is the signed text of
// Release.
void AptRepository::publish() {
  // Paths in the index are relative to the repository, so run from inside it.
  writeFile(dir_ / "Packages", stdoutOf({"env", "-C", dir_.string(), "apt-ftparchive", "packages", "pool"}));
  // The old files go first, or the scan of the directory would list them in the new Release.
  fs::remove(dir_ / "Release");
  fs::remove(dir_ / "InRelease");
  const std::string release = stdoutOf({"env", "-C", dir_.string(), "apt-ftparchive", "-o",
                                        "APT::FTPArchive::Release::Origin=zund-test", "-o",
                                        "APT::FTPArchive::Release::Label=zund-test", "-o",
                                        "APT::FTPArchive::Release::Suite=test", "release", "."});
  writeFile(dir_ / "Release", release);
  mustRun(gpg(gpgHome_, {"--yes", "--clearsign", "--output", (dir_ / "InRelease").string(),
                         (dir_ / "Release").string()}));
  fs::permissions(dir_ / "InRelease", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
}

std::string AptRepository::sourceText(const fs::path& keyring) const {
  // The parameter hides the method of the same name, hence this->keyring(). The directory should
  // be absolute, as it becomes a file: URI.
  return "Types: deb\nURIs: file:" + dir_.string() +
         "\nSuites: ./\nSigned-By: " + (keyring.empty() ? this->keyring() : keyring).string() + "\n";
}

void isolatePackageManager() {
  requireTestNamespaces();
  // The copy lives in the test's private /run, the host's database stays untouched.
  const std::string dpkgCopy = "/run/zund-test/dpkg";
  // Copied before the bind mount hides the original; -a keeps owners and modes.
  mustRun({"cp", "-a", "/var/lib/dpkg", dpkgCopy});
  bindMount(dpkgCopy, "/var/lib/dpkg");
  for (const char* dir : {"/usr", "/var/log", "/var/cache"}) overlayDir(dir);
  mountTmpfs("/etc/apt");
  for (const char* sub : {"sources.list.d", "apt.conf.d", "preferences.d", "trusted.gpg.d", "keyrings"})
    fs::create_directories(fs::path("/etc/apt") / sub);
  mountTmpfs("/var/lib/apt");
  fs::create_directories("/var/lib/apt/lists/partial");
  // Mounted after the overlay on /var/cache, which would otherwise cover it.
  mountTmpfs("/var/cache/apt");
  fs::create_directories("/var/cache/apt/archives/partial");
}

}  // namespace testsupport
