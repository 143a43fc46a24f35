// The HTTP status the web server answers a refused account, session or
// network-group change with, by its code: one table of the codes and what
// they mean to a browser (a bad request, no session, no right, no such
// account, a conflict, a store that cannot be written).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "runtimeapi/codes.h"

namespace runtimeapi {

// The status of a code in the table; none for any other text, which the
// web server masks.
std::optional<int> errorStatus(std::string_view code);

// A code with the status the browser gets it with.
struct CodeStatus {
  const char* code;
  int status;
};

// How a failed login is answered: a throttled host or a wrong name or
// password by its code, any other failure as AUTH_UNAVAILABLE.
CodeStatus loginAnswer(std::string_view code);
// How a failed password change is answered: a refused password, a wrong
// current one or a throttled host by its code, any other failure as
// AUTH_UNAVAILABLE.
CodeStatus passwordChangeAnswer(std::string_view code);

// The codes that carry a line number after their prefix ("NETWORK_LINE:12"):
// answered 400 with the code and the line apart.
inline constexpr std::array<std::string_view, 3> kLineCodePrefixes = {kAclDomainLinePrefix,
                                                                      kAclCidrLinePrefix, kNetworkLinePrefix};

}  // namespace runtimeapi
