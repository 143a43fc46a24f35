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

// Answers a GET or HEAD of a path outside /api/: "/" is index.html with
// every "BUILD_VERSION" replaced by the source revision (escaped as a query
// component), "/index.html" redirects there, other valid names are served
// as they are, and everything else is "404 page not found".
void serveFrontend(common::HttpResponse& w, const common::HttpRequest& r, std::string_view source);

}  // namespace web
