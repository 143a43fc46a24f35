// A real signed APT repository on the local disk, and private APT and dpkg
// state to use it in, for tests that run apt-get and dpkg for real.
//
//   testsupport::isolatePackageManager();              // inside netns-run only
//   testsupport::TempDir work;
//   testsupport::AptRepository repo(work.path() / "repo");
//   repo.add(testsupport::buildDeb(work.path(), {"zund-vpn-server", "0.1.0~zund19"}));
//   repo.publish();
//   testsupport::writeFile("/etc/apt/sources.list.d/zund-vpn.sources", repo.sourceText());
//
// A real package built elsewhere goes in with add(path) as well.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// A test package: an "all" architecture .deb with these files (path below
// the root without a leading slash, e.g. "usr/share/x/version", to content).
struct DebSpec {
  std::string name;
  std::string version;
  std::map<std::string, std::string> files;
  // Maintainer scripts by name ("preinst", "postinst"), made executable.
  std::map<std::string, std::string> scripts = {};
};

// Builds the package with dpkg-deb into `dir` and returns the .deb's path.
std::filesystem::path buildDeb(const std::filesystem::path& dir, const DebSpec& spec);

// A flat repository ("Suites: ./") in its own directory, readable by APT's
// unprivileged fetcher (the directories above it get others' search right),
// signed by a throwaway gpg key made for it, whose home lies beside it.
class AptRepository {
 public:
  explicit AptRepository(std::filesystem::path dir);
  // Stops the key's gpg-agent.
  ~AptRepository();
  AptRepository(const AptRepository&) = delete;
  AptRepository& operator=(const AptRepository&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The public key as a binary keyring, for Signed-By.
  std::filesystem::path keyring() const { return dir_ / "key.gpg"; }

  // Copies a .deb into the pool; publish() makes it visible.
  void add(const std::filesystem::path& deb);
  // Writes Packages and Release for the pool and signs them as InRelease.
  void publish();
  // A deb822 source for this repository whose Signed-By names `keyring`
  // (this repository's own key when empty).
  std::string sourceText(const std::filesystem::path& keyring = {}) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path gpgHome_;
};

// Inside the test's namespaces: empty tmpfs over /etc/apt, /var/lib/apt and
// /var/cache/apt (with the directories APT expects), a copy of the host's
// dpkg database in place of /var/lib/dpkg, and overlays over /usr, /var/log
// and /var/cache, so installs, logs and caches never reach the host.
void isolatePackageManager();

}  // namespace testsupport
