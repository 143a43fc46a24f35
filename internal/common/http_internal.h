// Helpers shared by the HTTP server and client; not for other modules.
#pragma once

#include <string>

namespace common::httpdetail {

// A small file read whole (certificates, keys); Error::system("open", path, errno)
// when it cannot be read.
std::string readSmallFile(const std::string& path);
// The texts of OpenSSL's error queue, which is emptied; "unknown error" when empty.
std::string takeOpensslErrors();

}  // namespace common::httpdetail
