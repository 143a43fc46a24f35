#include "vpn/routes.h"

#include "vpn/manager.h"
#include "common/path.h"

namespace vpn {

std::string Manager::routePath(const record& rec) const {
  return common::joinPath({routesDir(), rec.transport + "--" + rec.name + ".json"});
}

}  // namespace vpn
