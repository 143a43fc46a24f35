// What `wg syncconf` reads, made from a wg-quick configuration in process:
// the same bytes `wg-quick strip` prints for it, without a shell per server.
#pragma once

#include <string>
#include <string_view>

namespace vpn {

// Every line as wg-quick reads it (spaces and tabs trimmed at both ends),
// less the wg-quick-only keys of [Interface] sections (Address, MTU, DNS,
// Table, PreUp, PreDown, PostUp, PostDown, SaveConfig, in any case);
// comments kept, no key validated, one empty line added at the end as the
// script prints. Throws VPN_SERVER_SYNC_FAILED on a NUL byte, which the
// script would drop silently.
std::string syncConfText(std::string_view quickConfig);

}  // namespace vpn
