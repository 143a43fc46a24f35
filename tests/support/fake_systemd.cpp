/*
 * Steers the fake systemd commands through small files in a state directory, and reads back what
 * those files hold. Each kind of setting has its own subdirectory with one file per unit, and unit
 * names pass through unitName() first, so "x" and "x.service" reach the same file. The constructor
 * prepares PATH and the directory variable, which child processes inherit, and so both sides agree
 * on the place. The object keeps nothing but the directory's path: the state outlives it and is
 * shared by instances that use the same directory.
 */
#include "support/fake_systemd.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/strings.h"
#include "support/ns.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

constexpr const char* kDefaultStateDir = "/run/zund-fake-systemd";

// Gives an empty string when the file cannot be opened or is empty. The newline is not part of the
// result.
std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string fakesDir() { return (fs::path(sourceDir()) / "tests" / "fakes").string(); }

// Can be called repeatedly. The directory variable is set without overwriting, so a value
// inherited from the parent process wins over the default.
void useFakes() {
  const std::string fakes = fakesDir();
  const char* path = std::getenv("PATH");
  std::string current = path != nullptr ? path : "";
  // The colon in the comparison keeps a longer directory name that merely begins with the same
  // text from counting as the fakes' directory.
  if (current != fakes && current.rfind(fakes + ":", 0) != 0)
    ::setenv("PATH", (current.empty() ? fakes : fakes + ":" + current).c_str(), 1);
  ::setenv("ZUND_FAKE_SYSTEMD_DIR", kDefaultStateDir, 0);
}

FakeSystemd::FakeSystemd() {
  useFakes();
  // Cannot be null here, since useFakes() has just given the variable a value if it had none.
  dir_ = std::getenv("ZUND_FAKE_SYSTEMD_DIR");
  // Existing directories and their files are left alone. The "daemon" and "show" directories are
  // made by the setters that need them.
  for (const char* sub : {"state", "enabled", "journal", "fail", "never-active", "exec", "pid"})
    fs::create_directories(dir_ / sub);
}

std::string FakeSystemd::unitName(const std::string& unit) {
  static const char* const kSuffixes[] = {".service", ".socket", ".target", ".timer",
                                          ".mount",   ".automount", ".path", ".slice",
                                          ".scope",   ".device", ".swap"};
  // The name becomes a file name: a slash would lead out of the subdirectory, and a leading dot
  // would allow "..".
  if (unit.empty() || unit.find('/') != std::string::npos || unit[0] == '.')
    throw std::invalid_argument("bad unit name: " + unit);
  for (const char* s : kSuffixes) {
    std::string suffix(s);
    if (unit.size() > suffix.size() && unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0)
      return unit;
  }
  return unit + ".service";
}

std::string FakeSystemd::storedState(const std::string& unit) const {
  fs::path p = dir_ / "state" / unitName(unit);
  return fs::exists(p) ? firstLine(p) : "inactive";
}

void FakeSystemd::setState(const std::string& unit, const std::string& state) const {
  writeFile(dir_ / "state" / unitName(unit), state + "\n");
}

bool FakeSystemd::enabled(const std::string& unit) const {
  fs::path p = dir_ / "enabled" / unitName(unit);
  return fs::exists(p) && firstLine(p) == "enabled";
}

void FakeSystemd::setEnabled(const std::string& unit, bool on) const {
  fs::path p = dir_ / "enabled" / unitName(unit);
  if (on) {
    writeFile(p, "enabled\n");
  } else {
    // Removing a file that does not exist is no error, so a unit can be disabled twice.
    fs::remove(p);
  }
}

namespace {
std::string failureFile(const std::string& verb, const std::string& unit) {
  return unit.empty() ? verb : verb + "@" + FakeSystemd::unitName(unit);
}
}  // namespace

void FakeSystemd::failVerb(const std::string& verb, const std::string& unit, int exitCode,
                           const std::string& errorText, int times) const {
  // The first line holds the exit code and, if limited, the number of calls; the error text
  // follows. Code 5, two times, with "boom" gives the lines "5 2" and "boom".
  std::string text = std::to_string(exitCode);
  if (times > 0) text += " " + std::to_string(times);
  text += "\n";
  if (!errorText.empty()) text += errorText + (errorText.back() == '\n' ? "" : "\n");
  writeFile(dir_ / "fail" / failureFile(verb, unit), text);
}

// Needs the same unit as failVerb() got: a failure set for every unit is not lifted by naming one
// of them.
void FakeSystemd::clearFailure(const std::string& verb, const std::string& unit) const {
  fs::remove(dir_ / "fail" / failureFile(verb, unit));
}

void FakeSystemd::neverActive(const std::string& unit, const std::string& state) const {
  writeFile(dir_ / "never-active" / unitName(unit), state + "\n");
}

void FakeSystemd::setExec(const std::string& unit, const std::string& script) const {
  writeFile(dir_ / "exec" / unitName(unit), script, 0755);
}

void FakeSystemd::setDaemon(const std::string& unit, const std::string& script) const {
  setExec(unit, script);
  fs::create_directories(dir_ / "daemon");
  // An empty marker file; its presence is what sets a daemon apart from a one-shot script.
  writeFile(dir_ / "daemon" / unitName(unit), "", 0644);
}

void FakeSystemd::setProperty(const std::string& unit, const std::string& name,
                              const std::string& value) const {
  // One property a file line; a later value of the same name replaces it.
  const fs::path file = dir_ / "show" / unitName(unit);
  // Collects the lines of other properties, and the new value goes last: setting A to 3 over
  // "A=1", "B=2" leaves "B=2", "A=3". Comparing with the "=" included keeps ExecStartPre when
  // ExecStart is set.
  std::string kept;
  if (fs::exists(file)) {
    const std::string old = readFile(file);
    for (std::string_view line : common::splitString(old, "\n"))
      if (!line.empty() && !line.starts_with(name + "=")) kept += std::string(line) + "\n";
  }
  fs::create_directories(file.parent_path());
  writeFile(file, kept + name + "=" + value + "\n");
}

void FakeSystemd::addJournal(const std::string& unit, const std::string& message,
                             std::optional<std::chrono::system_clock::time_point> at) const {
  auto when = at.value_or(std::chrono::system_clock::now());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  std::string text = message;
  // Without this, a message ending in a newline would get an extra empty entry.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::ofstream out(dir_ / "journal" / unitName(unit), std::ios::app);
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    // Each line of the message becomes an entry with the same time stamp. For the last one end is
    // npos, and substr() cuts the oversized length at the end of the text.
    out << seconds << '\t' << text.substr(start, end - start) << '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A failed open leaves the stream in its failed state through the writes above, so one check
  // here reports it.
  if (!out) throw std::runtime_error("cannot write the journal of " + unit);
}

std::vector<std::string> FakeSystemd::calls() const { return calls(""); }

std::vector<std::string> FakeSystemd::calls(const std::string& prefix) const {
  // If there is no log yet, the reads fail at once and the list is empty.
  std::ifstream in(dir_ / "calls.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

void FakeSystemd::clearCalls() const { std::ofstream(dir_ / "calls.log", std::ios::trunc); }

}  // namespace testsupport
