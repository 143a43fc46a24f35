// The daemon's socket API: its body limit and error sanitiser, with the
// JSON helpers both HTTP servers share (runtimeapi/reply.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/json.h"
#include "runtimeapi/reply.h"
#include "vpngateway/codes.h"
#include "vpngateway/service/api.h"

namespace vpngateway {

// The largest body POST /operation reads.
inline constexpr int64_t kOperationBodyLimit = 500000;

using runtimeapi::readJSONLimit;
using runtimeapi::reply;

// The code an error leaves the daemon with: its own text when that is a
// code, else RUNTIME_OPERATION_FAILED (longer than 100 bytes, or holding a
// space, '/', ':' or a newline), so no raw system message gets out.
std::string operationErrorCode(std::string_view text);

}  // namespace vpngateway
