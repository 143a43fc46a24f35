// Bytes from the cryptographic random source (OpenSSL's).
#pragma once

#include <cstddef>
#include <string>

namespace common {

// n random bytes; throws Error("random source failed") when the source fails.
std::string randomBytes(size_t n);

}  // namespace common
