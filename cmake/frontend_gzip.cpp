// Build step of cmake/frontend.cmake: INPUT gzipped into OUTPUT, which is
// removed again when anything fails.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "web/gzip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: frontend_gzip INPUT OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream read;
  if (in) read << in.rdbuf();
  const std::string data = read.str();
  // An empty input file passes: copying nothing marks only the string stream as failed, not the
  // input, and the empty data is packed.
  if (!in || in.bad()) {
    std::fprintf(stderr, "frontend_gzip: cannot read %s\n", argv[1]);
    return 1;
  }
  const auto packed = web::gzipBytes(data);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (packed) out.write(packed->data(), static_cast<std::streamsize>(packed->size()));
  // Closing flushes what is still buffered, so a write that fails this late, as on a full disk,
  // still shows in the check below.
  out.close();
  if (!packed || !out) {
    std::remove(argv[2]);
    std::fprintf(stderr, "frontend_gzip: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
