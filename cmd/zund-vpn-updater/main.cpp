// zund-vpn-updater: one update job as root, reported through the status
// file. -check refreshes the pinned source and says whether a newer server
// package is offered; without it the package is upgraded to that version.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/flags.h"
#include "common/version.h"
#include "zundupdate/status.h"
#include "zundupdate/updater.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kJobLimit = 30min;

int fail(const std::string& message) {
  std::fprintf(stderr, "zund-vpn-updater %s: %s\n", common::kVersion, message.c_str());
  return 1;
}

int run(const std::vector<std::string>& args) {
  zundupdate::System sys;
  bool check = false;
  common::FlagSet flags("zund-vpn-updater");
  flags.stringFlag("state", &sys.statePath, zundupdate::kDefaultStatePath, "Update status");
  flags.stringFlag("source", &sys.sourcePath, zundupdate::kDefaultSourcePath, "Pinned APT source");
  flags.boolFlag("check", &check, false, "refresh signed repository metadata without installing");
  if (!flags.parse(args)) return flags.helpRequested() ? 0 : 2;
  if (!flags.positional().empty() || ::geteuid() != 0)
    return fail("updater requires root and no positional arguments");

  auto ctx = common::Context::background().withTimeout(kJobLimit);
  sys.runner = zundupdate::command;
  sys.clock = common::systemNow;
  zundupdate::Status status;
  try {
    if (check) {
      sys.Check(ctx, status);
    } else {
      sys.Apply(ctx, status);
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
