// Host name resolution bounded by a context. getaddrinfo cannot be
// interrupted, so it runs on a worker of its own: the caller stops waiting
// when its context ends and the worker finishes (and is forgotten) later.
#pragma once

#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/netaddr.h"

namespace common {

// The IPv4 and IPv6 addresses of a host, in the resolver's order, each once.
// A literal address gives itself without asking the resolver. Throws
// "lookup <host>: <reason>" when the resolver fails or the answer is empty,
// and the context's error when it ends first.
std::vector<Addr> lookupHost(const Context& ctx, std::string_view host);

}  // namespace common
