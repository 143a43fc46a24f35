#include "common/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/error.h"
#include "common/path.h"

namespace common {

void makeDirs(const std::string& dir, mode_t mode) {
  std::vector<std::string> missing;
  for (std::string at = cleanPath(dir); at != "/" && at != "."; at = dirName(at)) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw Error::system("mkdir", at, ENOTDIR);
      break;
    }
    if (errno != ENOENT) throwSystem("mkdir", at);
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made it meanwhile.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) throwSystem("mkdir", *it);
  }
}

}  // namespace common
