// The update check and install: APT restricted to the one pinned source,
// run with a cleaned environment, failures mapped to the status codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/context.h"

namespace zundupdate {

inline constexpr const char* kPackage = "zund-vpn-server";

// The environment minus LANG, LC_ALL, LANGUAGE, DEBIAN_FRONTEND and
// NEEDRESTART_MODE (exact names), order kept, then the C locale,
// noninteractive frontend and needrestart's list mode appended.
std::vector<std::string> commandEnvironment(const std::vector<std::string>& environment);

// Runs the program with commandEnvironment of this process's environment;
// combined output, and an error for a failed start, a non-zero exit or the
// end of the context (its process group is then killed).
common::CommandResult command(const common::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args);

struct PolicyVersions {
  std::string installed;
  std::string candidate;
};

// The "Installed:" and "Candidate:" versions of `apt-cache policy` (the last
// line of each wins). Throws UPDATE_CANDIDATE_INVALID unless both match
// kVersionPattern, so "(none)" and missing lines fail.
PolicyVersions parsePolicy(std::string_view output);

// UPDATE_PACKAGE_MANAGER_BUSY when the output tells of a held package
// manager lock (in any letter case), else the fallback.
std::string aptFailureCode(std::string_view output, const std::string& fallback);

// Whether a source file's text turns off signature checks: a deb822
// "Trusted:" field or a one-line "[trusted=...]" option, whatever its value.
bool declaresTrusted(std::string_view sourceText);

}  // namespace zundupdate
