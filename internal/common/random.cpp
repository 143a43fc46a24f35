#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "common/error.h"

namespace common {

void randomFill(std::span<unsigned char> out, const char* failCode) {
  if (out.size() > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // A stale entry would be blamed on the next OpenSSL call that fails.
    ERR_clear_error();
    throw Error(failCode);
  }
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  randomFill({reinterpret_cast<unsigned char*>(out.data()), n});
  return out;
}

}  // namespace common
