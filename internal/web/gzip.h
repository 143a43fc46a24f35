// gzip of a byte string (zlib), shared by the build step that precompresses
// the frontend (cmake/frontend_gzip.cpp) and the server, which compresses the
// one page it rewrites at run time. Header only: the build step links zlib
// and nothing of ours.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace web {

// Best compression; the gzip header carries no name and no time, so the same
// bytes always give the same output. Nothing when zlib fails.
inline std::optional<std::string> gzipBytes(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace web
