#include <cstdio>

#include "common/version.h"

int main() {
  std::fprintf(stderr, "zund-vpn-runtimed %s: not yet available\n", common::kVersion);
  return 1;
}
