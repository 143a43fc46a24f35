// systemctl as the restore tool runs it: no time-out, its output going to
// the tool's own standard output and error.
#pragma once

#include <string>
#include <vector>

namespace zundrestore {

// Runs systemctl with the arguments; throws when it cannot start or exits
// non-zero.
void command(const std::vector<std::string>& args);
// `systemctl is-active --quiet UNIT` exits 0.
bool active(const std::string& unit);

}  // namespace zundrestore
