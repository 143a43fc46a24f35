// The descriptor limit of a serving program and the connections it may
// hold under it.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace common {

// Raises the soft descriptor limit to the hard one and logs what it got;
// returns the soft limit in force.
rlim_t raiseDescriptorLimit();

// The connections served at once under `limit` descriptors: what is left
// beside a reserve for the program's own files, the connections waiting for
// their refusal, and the programs and files `workers` handler threads use at
// once; at most 1024, at least a quarter of the limit.
size_t connectionCap(rlim_t limit, size_t workers);

}  // namespace common
