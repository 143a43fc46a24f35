#include "zundupdate/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "common/error.h"
#include "common/file_access.h"
#include "common/names.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "zundupdate/status.h"

extern char** environ;

namespace zundupdate {

using common::Error;

namespace {

// A source file is a few lines; anything this big is not one.
constexpr size_t kSourceLimit = 1 << 20;

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The source's text, read through a handle that must be a regular file
// (links followed), or nothing.
std::optional<std::string> readSource(const std::string& path) {
  common::FileRead r = common::readCheckedFile(path, {.maxBytes = kSourceLimit}, common::LastLink::kFollow);
  if (!r.ok()) return std::nullopt;
  return std::move(r.data);
}

// One job's commands and status record.
class Job {
 public:
  Job(const System& sys, const common::Context& ctx, Status& status, bool install)
      : sys_(sys), ctx_(ctx), status_(status), install_(install) {}

  void start(const char* phase) {
    holdJobLock();
    status_ = Status{};
    status_.phase = phase;
    status_.started_at = sys_.now();
    sys_.write(status_);
  }

  [[noreturn]] void fail(const std::string& code) { sys_.fail(code, status_); }

  void requireSource() {
    auto text = readSource(sys_.sourcePath);
    // A source that skips signature checks would let anyone on the path
    // to the mirror install code as root.
    if (!text || declaresTrusted(*text)) fail(kSourceInvalid);
  }

  // The four base options (APT sees the pinned source only), plus the lock
  // wait of an install.
  std::vector<std::string> aptOptions() const {
    std::vector<std::string> opts = {"-o", "Dir::Etc::sourcelist=" + sys_.sourcePath,
                                     "-o", "Dir::Etc::sourceparts=-",
                                     "-o", "Acquire::Languages=none",
                                     "-o", "APT::Update::Error-Mode=any"};
    if (install_) {
      opts.insert(opts.end(), {"-o", "DPkg::Lock::Timeout=" + std::to_string(sys_.lockTimeout.count())});
    }
    return opts;
  }

  common::CommandResult refresh() {
    auto args = aptOptions();
    // With only the pinned source in view, APT's list clean-up would delete
    // the lists of every other source on the machine.
    args.insert(args.end(), {"-o", "APT::Get::List-Cleanup=0", "update"});
    return run("apt-get", args);
  }

  common::CommandResult policy() {
    auto args = aptOptions();
    args.insert(args.end(), {"policy", kPackage});
    return run("apt-cache", args);
  }

  void recordVersions(const common::CommandResult& policyResult) {
    PolicyVersions v;
    try {
      v = parsePolicy(policyResult.output);
    } catch (const Error&) {
      fail(kCandidateInvalid);
    }
    status_.installed_version = v.installed;
    status_.candidate_version = v.candidate;
  }

  // Whether the recorded candidate is newer than the installed version;
  // both passed kVersionPattern, so neither can pass for an option.
  bool candidateNewer() {
    if (status_.candidate_version == status_.installed_version) return false;
    return run("dpkg", {"--compare-versions", status_.candidate_version, "gt", status_.installed_version})
        .ok();
  }

  common::CommandResult install() {
    auto args = aptOptions();
    args.insert(args.end(),
                {"-o", "Dpkg::Options::=--force-confold", "--no-install-recommends", "--no-remove",
                 "--only-upgrade", "-y", "install", std::string(kPackage) + "=" + status_.candidate_version});
    return run("apt-get", args);
  }

  bool readBack() {
    auto r = run("dpkg-query", {"-W", "-f=${Version}", kPackage});
    return r.ok() && common::trimSpace(r.output) == status_.candidate_version;
  }

  // dpkg's own word on the package: "installed" unless an upgrade failed
  // or was killed halfway (half-configured, unpacked, half-installed, ...),
  // which apt's versions alone do not tell.
  bool packageInstalled() {
    auto r = run("dpkg-query", {"-W", "-f=${db:Status-Status}", kPackage});
    return r.ok() && common::trimSpace(r.output) == "installed";
  }

  // Finishes what an interrupted or failed run of the package manager left;
  // whatever it cannot mend, the install that follows tries again.
  void configurePending() { run("dpkg", {"--configure", "-a"}); }

  void finish(const char* phase) {
    status_.phase = phase;
    status_.finished_at = sys_.now();
  }

  Status& status() { return status_; }

 private:
  // A shared lock for as long as the job runs: readers see it in the
  // kernel's lock table. Without it the job still runs; its first status
  // write then reports what is wrong with the directory.
  void holdJobLock() {
    common::UniqueFd fd(::open(sys_.LockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
      if (errno != EINTR) return;
    }
    lock_ = std::move(fd);
  }

  common::UniqueFd lock_;
  common::CommandResult run(const std::string& program, const std::vector<std::string>& args) {
    return sys_.runner ? sys_.runner(ctx_, program, args) : command(ctx_, program, args);
  }

  const System& sys_;
  const common::Context& ctx_;
  Status& status_;
  bool install_;
};

}  // namespace

std::vector<std::string> commandEnvironment(const std::vector<std::string>& environment) {
  static constexpr std::string_view kReplaced[] = {"LANG", "LC_ALL", "LANGUAGE", "DEBIAN_FRONTEND",
                                                   "NEEDRESTART_MODE"};
  std::vector<std::string> out;
  for (const auto& entry : environment) {
    bool replaced = false;
    for (auto name : kReplaced) replaced = replaced || envName(entry) == name;
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(),
             {"LC_ALL=C", "LANG=C", "LANGUAGE=C", "DEBIAN_FRONTEND=noninteractive", "NEEDRESTART_MODE=l"});
  return out;
}

common::CommandResult command(const common::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  return common::ExecRunner(commandEnvironment(processEnvironment())).Run(ctx, program, args);
}

PolicyVersions parsePolicy(std::string_view output) {
  PolicyVersions v;
  for (auto line : common::splitString(output, "\n")) {
    line = common::trimSpace(line);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(0, colon);
    auto value = std::string(common::trimSpace(line.substr(colon + 1)));
    if (name == "Installed") v.installed = value;
    if (name == "Candidate") v.candidate = value;
  }
  if (!common::fullMatch(kVersionPattern, v.installed) || !common::fullMatch(kVersionPattern, v.candidate))
    throw Error(kCandidateInvalid);
  return v;
}

std::string aptFailureCode(std::string_view output, const std::string& fallback) {
  static constexpr std::string_view kLockMessages[] = {"could not get lock",
                                                       "unable to acquire the dpkg frontend lock",
                                                       "unable to lock the administration directory"};
  const std::string lower = common::toLowerASCII(output);
  for (auto message : kLockMessages)
    if (lower.find(message) != std::string::npos) return kPackageManagerBusy;
  return fallback;
}

bool declaresTrusted(std::string_view sourceText) {
  for (auto line : common::splitString(sourceText, "\n")) {
    const std::string lower = common::toLowerASCII(common::trimSpace(line));
    if (lower.empty() || lower.front() == '#') continue;
    const std::string_view text = lower;
    if (common::trimSpace(text.substr(0, text.find(':'))) == "trusted") return true;
    const auto open = text.find('[');
    if (open == std::string_view::npos) continue;
    if (text.substr(open, text.find(']', open) - open).find("trusted") != std::string_view::npos) return true;
  }
  return false;
}

void System::Check(const common::Context& ctx, zundupdate::Status& status) const {
  Job job(*this, ctx, status, false);
  job.start(kPhaseChecking);
  job.requireSource();
  auto refreshed = job.refresh();
  if (!refreshed.ok()) job.fail(kRepositoryUnavailable);
  auto policy = job.policy();
  if (!policy.ok()) job.fail(kRepositoryUnavailable);
  job.recordVersions(policy);
  if (!job.packageInstalled()) job.fail(kPackageIncomplete);
  job.finish(kPhaseCurrent);
  if (job.candidateNewer()) status.phase = kPhaseAvailable;
  write(status);
}

void System::Apply(const common::Context& ctx, zundupdate::Status& status) const {
  Job job(*this, ctx, status, true);
  job.start(kPhaseRunning);
  job.requireSource();
  auto refreshed = job.refresh();
  if (!refreshed.ok()) job.fail(aptFailureCode(refreshed.output, kRepositoryUnavailable));
  auto policy = job.policy();
  if (!policy.ok()) job.fail(kRepositoryUnavailable);
  job.recordVersions(policy);
  bool broken = !job.packageInstalled();
  if (broken) {
    job.configurePending();
    broken = !job.packageInstalled();
  }
  const char* phase = kPhaseCurrent;
  // A package left half installed is installed again, even at its own version.
  if (job.candidateNewer() || broken) {
    auto installed = job.install();
    if (!installed.ok()) job.fail(aptFailureCode(installed.output, kInstallFailed));
    if (!job.readBack()) job.fail(kReadbackFailed);
    if (!job.packageInstalled()) job.fail(kPackageIncomplete);
    status.installed_version = status.candidate_version;
    phase = kPhaseComplete;
  }
  job.finish(phase);
  write(status);
}

}  // namespace zundupdate
