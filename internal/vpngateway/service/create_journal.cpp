#include "vpngateway/service/create_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/dirs.h"
#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/names.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "statefile/statefile.h"
#include "vpn/files.h"
#include "vpngateway/codes.h"

namespace vpngateway {

namespace {

constexpr const char* kEntryPrefix = "server-create-";
constexpr const char* kEntrySuffix = ".json";

struct JournalEntry {
  std::string name;
  std::string transport;

  template <class V> void visit(V& v) {
    v("name", name);
    v("transport", transport);
  }
};

// A created or removed name survives a power loss only with its directory.
void syncDirectory(const std::string& dir) {
  common::UniqueFd fd = common::openDirectory(dir);
  if (::fsync(fd.get()) != 0) common::throwSystem("sync", dir);
}

}  // namespace

void CreateJournal::open() const {
  if (::mkdir(dir_.c_str(), 0700) == 0) {
    syncDirectory(common::dirName(dir_));
  } else if (errno != EEXIST) {
    common::throwSystem("mkdir", dir_);
  }
  statefile::CheckDirectory(dir_);
}

std::string CreateJournal::entryPath(const std::string& name) const {
  // The name becomes a path: only a valid one may.
  if (!common::matchesNamePattern(name)) throw common::Error(kInvalidServer);
  return common::joinPath({dir_, kEntryPrefix + name + kEntrySuffix});
}

void CreateJournal::begin(const vpn::ServerRef& server) const {
  const std::string path = entryPath(server.name);
  open();
  statefile::Write(path, JournalEntry{server.name, server.transport});
}

void CreateJournal::finish(const std::string& name) const {
  const std::string path = entryPath(name);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    common::throwSystem("unlink", path);
  }
  syncDirectory(dir_);
}

bool CreateJournal::exists() const {
  struct stat st{};
  return ::lstat(dir_.c_str(), &st) == 0 || errno != ENOENT;
}

void CreateJournal::check() const {
  if (exists()) statefile::CheckDirectory(dir_);
}

std::vector<vpn::ServerRef> CreateJournal::unfinished() const {
  std::vector<vpn::ServerRef> out;
  if (!exists()) return out;
  statefile::CheckDirectory(dir_);
  for (const vpn::dirEntry& e : vpn::listDir(dir_)) {
    if (e.isDir || !e.name.starts_with(kEntryPrefix) || !e.name.ends_with(kEntrySuffix)) continue;
    const std::string path = common::joinPath({dir_, e.name});
    JournalEntry entry;
    try {
      statefile::Read(path, entry);
    } catch (const std::exception& err) {
      common::logLine("create journal entry ignored: " + path + ": " + err.what());
      continue;
    }
    if (e.name != kEntryPrefix + entry.name + kEntrySuffix || !common::matchesNamePattern(entry.name)) {
      common::logLine("create journal entry ignored: " + path + ": it names another server");
      continue;
    }
    out.push_back({entry.transport, entry.name});
  }
  return out;
}

}  // namespace vpngateway
