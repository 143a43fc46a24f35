// Helpers shared by the HTTP server and client; not for other modules.
#pragma once

#include <string>

namespace common::httpdetail {

// A small file read whole (certificates, keys); Error::system("open", path, errno)
// when it cannot be read.
std::string readSmallFile(const std::string& path);
// The same for a file that another account may be able to swap: a link in
// the last element is not followed, and only a regular file of at most
// maxBytes is read.
std::string readSmallRegularFile(const std::string& path, size_t maxBytes);
// The texts of OpenSSL's error queue, which is emptied; "unknown error" when empty.
std::string takeOpensslErrors();

}  // namespace common::httpdetail
