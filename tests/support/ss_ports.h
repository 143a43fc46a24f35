// Listening ports as `ss -H -lun` / `ss -H -ltn` print them, for tests that
// hold the daemon's in-process reading against the real ss.
#pragma once

#include <set>
#include <string_view>

namespace testsupport {

// The ports (1..65535) of the local-address column (the fourth field) of
// each line; lines with fewer fields or without a numeric port are skipped.
std::set<int> socketPorts(std::string_view output);

}  // namespace testsupport
