#include "common/random.h"

#include <openssl/rand.h>

#include <climits>

#include "common/error.h"

namespace common {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw Error("random source failed");
  }
  return out;
}

}  // namespace common
