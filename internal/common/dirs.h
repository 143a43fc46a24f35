// Creating directory trees on the file system.
#pragma once

#include <sys/types.h>

#include <string>

namespace common {

// Creates every missing directory of the path, parents first, with the mode
// (less the umask); directories that exist keep their owner and mode. An
// existing path that is not a directory gives "mkdir <path>: not a
// directory"; other failures their system error.
void makeDirs(const std::string& dir, mode_t mode);

}  // namespace common
