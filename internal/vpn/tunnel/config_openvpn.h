// OpenVPN client profiles: attached files inlined, the profile checked
// against an allow-list of client directives, secret blocks masked and
// restored. The stored profile is the text OpenVPN itself reads, so every
// decision here follows OpenVPN's own reading of lines, words and blocks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/tunnel/config_text.h"

namespace vpn {

// The words of one profile line as OpenVPN splits them: blanks separate,
// double quotes group with backslash escapes, single quotes group literally,
// '#' or ';' at the start of a word ends the line. Nothing for a line OpenVPN
// refuses (open quote, a backslash before anything but '\', '"' or a blank).
std::optional<std::vector<std::string>> openVPNWords(std::string_view line);

struct ResolvedOpenVPN {
  std::string text;
  // "file:<operand>" for each named file that no attachment supplies.
  std::vector<std::string> missing;
};

// Replaces each ca, cert, key, tls-auth, tls-crypt, tls-crypt-v2 and secret
// directive naming a file by an inline block of the attached file. Throws
// VPN_CONFIG_INVALID.
ResolvedOpenVPN resolveOpenVPNFiles(std::string_view text,
                                    const std::map<std::string, std::string>& attachments);

// Checks a self-contained client profile. A file operand is accepted only
// when it is inlined or listed in missingFiles (as resolveOpenVPNFiles
// reported it); such a profile can never be enabled. Throws VPN_CONFIG_UNSAFE
// for a directive outside the allow-list, VPN_CONFIG_INVALID otherwise.
ParsedConfig parseOpenVPN(std::string_view text, const std::vector<std::string>& missingFiles = {});

// Each secret block's content as one line of the mask. Throws
// VPN_CONFIG_INVALID for a secret block without its closing tag.
std::string maskOpenVPNSecrets(std::string_view text);

// The contents between <name> and </name> (ASCII case ignored), in order.
std::vector<std::string> inlineBlockContents(std::string_view text, std::string_view name);

// The n-th masked block of a name takes the n-th stored block of that name.
// Throws VPN_CONFIG_INVALID.
std::string restoreOpenVPNMaskedSecrets(std::string_view edited, std::string_view stored);

}  // namespace vpn
