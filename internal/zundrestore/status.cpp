/*
 * Turns a Status into compact JSON and puts it in place by renaming a finished temporary file, so
 * a reader of the path sees the old object or the new one, not a partial write. Each failing step
 * throws before the rename, which leaves the previous status standing.
 */
#include "zundrestore/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/error.h"
#include "common/file_access.h"
#include "common/json.h"
#include "common/unique_fd.h"

namespace zundrestore {

namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

struct StatusRecord {
  int schema = 1;
  std::string phase;
  std::string started_at;
  std::string finished_at;
  std::string error;
  std::optional<zundbackup::BackupSummary> backup;
  template <class V> void visit(V& v) {
    v("schema", schema);
    v("phase", phase);
    v("started_at", started_at);
    v("finished_at", finished_at);
    v("error", error, common::json::kOmitEmpty);
    v("backup", backup, common::json::kOmitEmpty);
  }
};

}  // namespace

std::string encodeStatus(const Status& status) {
  StatusRecord r;
  r.schema = status.schema;
  r.phase = status.phase;
  r.started_at = common::formatRFC3339Nano(status.started_at);
  // The field is written even without a finish time, so readers always find a timestamp there.
  r.finished_at = status.finished_at ? common::formatRFC3339Nano(*status.finished_at) : kZeroTime;
  r.error = status.error;
  r.backup = status.backup;
  return common::json::encode(r);
}

void writeStatus(const std::string& path, const Status& status) {
  const std::string data = encodeStatus(status);
  const std::string temp = path + ".new";
  common::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) common::throwSystem("open", temp);
  // The mode given to open counts only for a new file; a leftover temporary file keeps its old
  // mode until this call.
  if (::fchmod(fd.get(), 0600) != 0) common::throwSystem("chmod", temp);
  common::writeAll(fd.get(), data, temp);
  // Closed by hand because a close error must stop the rename.
  if (::close(fd.release()) != 0) common::throwSystem("close", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) common::throwSystem("rename", temp + " " + path);
}

}  // namespace zundrestore
