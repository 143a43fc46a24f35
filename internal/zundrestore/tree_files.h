// File system steps of the restore through directory handles only. The web
// state tree belongs to the web account, so nothing root does in it may
// follow a link that account put there.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

namespace zundrestore {

enum class EntryKind { kMissing, kDirectory, kOther };
// What `name` is, the entry itself (a link counts as kOther).
EntryKind entryKind(int dirFd, const std::string& name, const std::string& shown);
// Creates the directory `name` with `mode`, retried when a signal interrupts it.
void makeSubdir(int dirFd, const std::string& name, mode_t mode, const std::string& shown);
// Renames `name` of one directory to the same name in another.
void moveEntry(int fromFd, int toFd, const std::string& name, const std::string& shown);
// Removes the directory `name` when it is empty; false when it is not
// (or cannot be removed), true when it is gone.
bool removeEmptySubdir(int dirFd, const std::string& name);
// Whether the directory behind the handle has no entries.
bool emptyDirectory(int dirFd, const std::string& shown);

}  // namespace zundrestore
