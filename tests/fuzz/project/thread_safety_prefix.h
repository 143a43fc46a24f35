// The headers most of the checked sources include, parsed once for the
// lock check and given to each of its files as a precompiled prefix.
#include "common/http.h"
#include "common/json.h"
#include "vpn/manager.h"
#include "vpngateway/service/runtime_service.h"
#include "web/store.h"
