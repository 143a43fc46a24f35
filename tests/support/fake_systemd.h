// Control over the stand-ins for systemd in tests/fakes (systemctl,
// journalctl, resolvconf). The production code runs them by name; see
// tests/fakes/systemctl for what they answer and the state they keep.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The directory of the fakes (<source>/tests/fakes).
std::string fakesDir();
// Puts the fakes first on PATH (once) and sets ZUND_FAKE_SYSTEMD_DIR to its
// default when unset. netns-init does both already; children inherit them.
void useFakes();

class FakeSystemd {
 public:
  // Calls useFakes(); the state directory is $ZUND_FAKE_SYSTEMD_DIR.
  FakeSystemd();

  const std::filesystem::path& dir() const { return dir_; }

  // The name systemctl uses: ".service" added when no unit type is given.
  static std::string unitName(const std::string& unit);

  // The state last recorded ("active", "activating", "inactive", "failed"
  // ...). A wg-quick unit whose interface is gone only turns "failed" at the
  // next systemctl call.
  std::string storedState(const std::string& unit) const;
  void setState(const std::string& unit, const std::string& state) const;
  bool enabled(const std::string& unit) const;
  void setEnabled(const std::string& unit, bool enabled) const;

  // Makes `systemctl VERB ... UNIT` exit with `exitCode` after printing
  // `errorText` to stderr; an empty unit means every unit (and daemon-reload).
  // `times` 0 fails every call, otherwise only the next `times` calls.
  void failVerb(const std::string& verb, const std::string& unit, int exitCode = 1,
                const std::string& errorText = "", int times = 0) const;
  void clearFailure(const std::string& verb, const std::string& unit) const;
  // start succeeds but the unit stays `state` ("inactive" or "failed").
  void neverActive(const std::string& unit, const std::string& state = "failed") const;
  // The unit runs this script on start as a one-shot unit does: activating
  // while it runs, then inactive (exit 0) or failed. A template
  // ("x@.service") serves every instance; the script gets the instance name
  // as $1.
  void setExec(const std::string& unit, const std::string& script) const;
  // As setExec, for a service that keeps running: active while it runs, and
  // start returns once it runs.
  void setDaemon(const std::string& unit, const std::string& script) const;
  // What `systemctl show --property=NAME` prints for the unit (ExecStart,
  // ActiveEnterTimestampMonotonic, ...).
  void setProperty(const std::string& unit, const std::string& name, const std::string& value) const;
  // A message for journalctl -u UNIT, logged at `at` (now by default).
  void addJournal(const std::string& unit, const std::string& message,
                  std::optional<std::chrono::system_clock::time_point> at = std::nullopt) const;

  // Every call of the fakes so far, one "systemctl ARGS..." line each (also
  // journalctl and resolvconf), oldest first.
  std::vector<std::string> calls() const;
  // Only the calls that start with `prefix` ("systemctl start").
  std::vector<std::string> calls(const std::string& prefix) const;
  void clearCalls() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace testsupport
