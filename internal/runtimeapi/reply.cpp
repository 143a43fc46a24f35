/*
 * Builds the fixed JSON object that reports success and nothing more.
 */
#include "runtimeapi/reply.h"

namespace runtimeapi {

common::json::Value okReply() { return common::json::Value{{"ok", true}}; }

}  // namespace runtimeapi
