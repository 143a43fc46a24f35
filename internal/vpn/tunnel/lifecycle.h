// The client tunnel lifecycle: create, update, delete and toggle, each
// checked first, then applied, then verified, with the earlier steps undone
// when a later one fails; the reconcile of one stored record; and the
// failure codes read from a tunnel program's journal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/undo.h"
#include "vpn/store.h"

namespace vpn {

// Rollbacks run under contexts of their own with these limits, so they also
// finish when the caller's deadline has passed.
inline constexpr std::chrono::seconds kUpdateRollbackTimeout{20};
inline constexpr std::chrono::seconds kToggleRollbackTimeout{45};
inline constexpr std::chrono::seconds kJournalTimeout{2};

using common::bestEffort;

// Removes the file and flushes its directory.
void removeFileAndSync(const std::string& path);

// Both configurations parse (without credentials) to the same endpoint and
// allowed IPs, and both records agree on routing all traffic.
bool equivalentRouting(const Record& stored, const Record& next);

// The record with its configuration as today's parsers render it (with its
// stored credentials); VPN_STATE_INVALID when it no longer parses. Records
// of unknown transports come back unchanged.
Record normalizeManagedRecord(const Record& rec);

// The failure code that a tunnel program's journal text points to, by the
// phrase tables of OpenVPN and of the PPP programs.
std::string openVPNFailureCode(std::string_view journal);
std::string pppFailureCode(std::string_view journal);

}  // namespace vpn
