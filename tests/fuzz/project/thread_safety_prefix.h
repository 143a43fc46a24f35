// The headers most of the daemon's sources include, parsed once for the
// lock check and given to each of its files as a precompiled prefix.
#include "common/http.h"
#include "common/json.h"
#include "vpngateway/service/runtime_service.h"
