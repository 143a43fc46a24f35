// The browser frontend, compiled into the program from frontend/ (see
// cmake/frontend.cmake): nothing of it is read from disk at run time.
#pragma once

#include <map>
#include <string_view>

#include "common/http.h"

namespace web {

// Every file of the frontend folder by its relative name ("index.html",
// "locales/en.json").
const std::map<std::string_view, std::string_view>& frontendFiles();
// The text files among them, gzipped at build time.
const std::map<std::string_view, std::string_view>& frontendGzipFiles();

// Answers a GET or HEAD of a path outside /api/: "/" is index.html with
// every "BUILD_VERSION" replaced by the source revision (escaped as a query
// component), "/index.html" redirects there, other valid names are served
// as they are, and everything else is "404 page not found".
//
// A file goes gzipped to a browser that accepts it (not for a range), with
// a strong ETag of the bytes sent, so that a reload is answered 304. The
// page and a file asked for without this build's "?v=" are revalidated at
// each use; a file asked for with it never changes under that name.
void serveFrontend(common::HttpResponse& w, const common::HttpRequest& r, std::string_view source);

// Whether the request's Accept-Encoding admits gzip (q above 0, by name or "*").
bool acceptsGzip(const common::HttpRequest& r);
// Whether If-None-Match names `etag` (weak comparison) or is "*".
bool etagMatches(const common::HttpRequest& r, std::string_view etag);
// A strong entity tag of these bytes.
std::string entityTag(std::string_view bytes);

}  // namespace web
