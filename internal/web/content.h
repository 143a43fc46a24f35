// One file's bytes as a GET or HEAD reply, with the byte ranges and the
// conditional requests a browser or a download tool sends.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

#include "common/http.h"

namespace web {

// The Content-Type of a file name by its extension.
std::string_view contentTypeFor(std::string_view name);

// Answers r with `data`: 200 with the whole content, 206 with one range of
// it, 416 for a range past its end, and, with a modification time, 304 or
// 412 for If-Modified-Since and If-Unmodified-Since. Several ranges get the
// whole content. The caller sets Content-Type; HEAD gets the headers only.
void serveContent(common::HttpResponse& w, const common::HttpRequest& r, std::string_view data,
                  std::optional<std::time_t> modified = std::nullopt);

// "Sun, 06 Nov 1994 08:49:37 GMT"; nothing for another form.
std::optional<std::time_t> parseHttpDate(std::string_view text);
std::string formatHttpDate(std::time_t t);

}  // namespace web
