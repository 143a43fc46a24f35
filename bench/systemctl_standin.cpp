// systemctl for servers_scale_bench: is-active and is-enabled answered from
// the state files of tests/fakes/systemctl, as that stand-in answers them;
// every other verb, and any query while a failure is planted, goes to it.
// Linked with nothing of the daemon, so that starting it costs little.
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string unitName(const std::string& u) {
  for (const char* s : {".service", ".socket", ".target", ".timer", ".mount", ".path", ".slice", ".scope"})
    if (u.ends_with(s)) return u;
  return u + ".service";
}

std::string readWord(const fs::path& file, const std::string& fallback) {
  std::ifstream in(file);
  std::string word;
  return in >> word ? word : fallback;
}

bool hasFailures(const fs::path& dir) {
  std::error_code ec;
  return !fs::is_empty(dir / "fail", ec) && !ec;
}

// A wg-quick unit is active only while its interface exists; the stand-in
// records the failure, which the shell version does too.
std::string activeState(const fs::path& dir, const std::string& unit) {
  std::string st = readWord(dir / "state" / unit, "inactive");
  const std::string prefix = "wg-quick@";
  if (st == "active" && unit.starts_with(prefix)) {
    const std::string name = unit.substr(prefix.size(), unit.size() - prefix.size() - 8);
    if (::if_nametoindex(name.c_str()) == 0) {
      st = "failed";
      std::ofstream(dir / "state" / unit) << "failed\n";
    }
  }
  return st;
}

std::string fakesDir() {
  const char* dir = std::getenv("ZUND_SOURCE_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : ZUND_DEFAULT_SOURCE_DIR) + "/tests/fakes";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      std::getenv("ZUND_FAKE_SYSTEMD_DIR") ? std::getenv("ZUND_FAKE_SYSTEMD_DIR") : "/run/zund-fake-systemd";
  std::vector<std::string> args(argv + 1, argv + argc);
  bool quiet = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    if (a == "--quiet" || a == "-q") {
      quiet = true;
    } else {
      rest.push_back(a);
    }
  }
  const bool query = !rest.empty() && (rest[0] == "is-active" || rest[0] == "is-enabled");
  if (!query || rest.size() < 2 || hasFailures(dir)) {
    const std::string fake = fakesDir() + "/systemctl";
    ::execv(fake.c_str(), argv);
    return 127;
  }
  const bool active = rest[0] == "is-active";
  int rc = active ? 3 : 1;
  std::string out;
  for (size_t i = 1; i < rest.size(); ++i) {
    const std::string unit = unitName(rest[i]);
    const std::string st = active ? activeState(dir, unit) : readWord(dir / "enabled" / unit, "disabled");
    out += st + "\n";
    if (active ? st == "active" : (st == "enabled" || st == "static" || st == "enabled-runtime")) rc = 0;
  }
  if (!quiet) std::fwrite(out.data(), 1, out.size(), stdout);
  return rc;
}
