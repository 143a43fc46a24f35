/*
 * Both overloads end in OPENSSL_cleanse; a wiped string keeps its length, now all zeros.
 */
#include "common/secret.h"

#include <openssl/crypto.h>

namespace common {

void wipe(void* data, size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& secret) { wipe(secret.data(), secret.size()); }

}  // namespace common
