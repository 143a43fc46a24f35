// zund-vpn-backup: the one-shot restore tool that zund-vpn-restore.service
// runs as root.
#include <cstdio>
#include <string>
#include <vector>

#include "common/flags.h"
#include "zundrestore/restore.h"

int main(int argc, char** argv) {
  common::FlagSet flags("zund-vpn-backup");
  std::string action;
  flags.stringFlag("action", &action, "restore", "the `action` to run: restore");
  if (!flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    // Asking for help also ends parsing with false, but counts as success; a wrong flag gives 2.
    return flags.helpRequested() ? 0 : 2;
  }
  if (action != "restore" || !flags.positional().empty()) {
    std::fputs("invalid arguments\n", stderr);
    return 2;
  }
  // A failed restore exits with 1, apart from the 2 of a wrong call, and either marks the service
  // as failed.
  try {
    zundrestore::restore();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
