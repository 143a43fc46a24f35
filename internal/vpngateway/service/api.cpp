/*
 * Builds the fixed JSON reply {"ok": true}; takes no input.
 */
#include "vpngateway/service/api.h"

namespace vpngateway {

common::json::Value okReply() { return common::json::Value{{"ok", true}}; }

}  // namespace vpngateway
