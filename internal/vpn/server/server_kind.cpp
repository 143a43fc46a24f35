/*
 * Looks up a transport name in a fixed table of server kinds and answers questions about the kind
 * from its entry. findServerKind does the scan and the other lookups go through it, differing in
 * what a name outside the table gives: a default, false, an empty string or a thrown error. The
 * table is constant, so lookups need no set-up or order of calls.
 */
#include "vpn/server/server_kind.h"

#include "common/error.h"
#include "statefile/statefile.h"
#include "vpn/codes.h"

namespace vpn {

namespace {

// Each entry is constant-initialised in its own file, so the list holds
// before anything runs.
constexpr const ServerKind* kServerKinds[] = {
    &kWireGuardServer, &kAmneziaWGServer, &kAmneziaWGV3Server, &kOpenVPNServer, &kL2TPServer, &kPPTPServer,
};

// An unknown transport belongs to no family, so both family checks answer false for it.
bool inFamily(std::string_view transport, ServerFamily family) {
  const ServerKind* kind = findServerKind(transport);
  return kind != nullptr && kind->family == family;
}

}  // namespace

void writeSecret(const std::string& path, const std::string& text, const char* code) {
  try {
    statefile::Bytes(path, text, 0600);
  } catch (const std::exception&) {
    throw common::Error(code);
  }
}

const ServerKind* findServerKind(std::string_view transport) {
  for (const ServerKind* k : kServerKinds) {
    // The match is exact: letter case and stray spaces count.
    if (k->transport == transport) return k;
  }
  return nullptr;
}

const ServerKind& serverKindOf(const ServerRecord& rec) {
  const ServerKind* kind = findServerKind(rec.input.transport);
  if (kind == nullptr) throw common::Error(kStateInvalid);
  return *kind;
}

std::string_view serverProtocol(std::string_view transport) {
  const ServerKind* kind = findServerKind(transport);
  return kind != nullptr ? kind->protocol : "udp";
}

PeerObfuscation peerObfuscation(std::string_view transport) {
  const ServerKind* kind = findServerKind(transport);
  return kind != nullptr ? kind->obfuscation : PeerObfuscation::kNone;
}

bool isPeerTransport(std::string_view transport) { return inFamily(transport, ServerFamily::kPeer); }

std::string peerTool(std::string_view transport) {
  const ServerKind* kind = findServerKind(transport);
  // "awg" covers an unknown transport as well as a kind whose peerTool is empty.
  return kind != nullptr && !kind->peerTool.empty() ? std::string(kind->peerTool) : "awg";
}

bool isPPPTransport(std::string_view transport) { return inFamily(transport, ServerFamily::kPPP); }

std::string serverUnit(const ServerRecord& rec) {
  const ServerKind* kind = findServerKind(rec.input.transport);
  if (kind == nullptr) return "";
  // The template ends in "@", so a server named "office" gets a unit ending in "@office.service".
  return kind->unitTemplate() + rec.input.name + ".service";
}

}  // namespace vpn
