// Helpers shared by the HTTP server and client; not for other modules.
#pragma once

#include <string>

#include "common/file_access.h"

namespace common::httpdetail {

// The texts of OpenSSL's error queue, which is emptied; "unknown error" when empty.
std::string takeOpensslErrors();

}  // namespace common::httpdetail
