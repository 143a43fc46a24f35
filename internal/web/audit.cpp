/*
 * Turns a record into a line and appends it to the file of the record's own day, opened anew each
 * time, so no handle outlives midnight.
 */
#include "web/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/error.h"
#include "common/json.h"
#include "common/unique_fd.h"

namespace web {

std::string auditLine(const AuditRecord& record) { return common::json::encode(record) + "\n"; }

std::string auditPath(const std::string& dir, common::SysTime time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  char name[32];
  std::snprintf(name, sizeof name, "%04d-%02u-%02u.jsonl", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return dir + "/" + name;
}

void appendAudit(const std::string& dir, const AuditRecord& record) {
  const std::string line = auditLine(record);
  const std::string path = auditPath(dir, record.time);
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) common::throwSystem("open", path);
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  if (n < 0) common::throwSystem("write", path);
  // A short write sets no errno, so EIO stands for it; the part already written stays in the file.
  if (static_cast<size_t>(n) != line.size()) throw common::Error::system("write", path, EIO);
  if (::fsync(fd.get()) != 0) common::throwSystem("fsync", path);
  // release() gives up the handle first, so a failing close is reported and not repeated by the
  // destructor.
  if (::close(fd.release()) != 0) common::throwSystem("close", path);
}

}  // namespace web
