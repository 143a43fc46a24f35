"use strict";

// The page's own address and network parser. It only decides what the
// forms allow; the server applies its own network-list rules.

const NETWORK_TEXT_LIMIT = 8192;

function networkFailure() {
  return apiError("NETWORK_LINE");
}

function parseDecimal(text, max) {
  if (!/^(0|[1-9][0-9]*)$/.test(text)) return null;
  const value = Number(text);
  return value <= max ? value : null;
}

function parseIPv4Parts(text) {
  const parts = text.split(".");
  if (parts.length !== 4) return null;
  const octets = parts.map((part) => parseDecimal(part, 255));
  return octets.includes(null) ? null : octets;
}

function ipv6Groups(text) {
  if (!/^[0-9a-fA-F:.]+$/.test(text)) return null;
  const halves = text.split("::");
  if (halves.length > 2) return null;
  const groupsOf = (half, last) => {
    if (half === "") return [];
    const pieces = half.split(":");
    const groups = [];
    for (let i = 0; i < pieces.length; i++) {
      const piece = pieces[i];
      if (last && i === pieces.length - 1 && piece.includes(".")) {
        const octets = parseIPv4Parts(piece);
        if (!octets) return null;
        groups.push((octets[0] << 8) | octets[1], (octets[2] << 8) | octets[3]);
      } else if (/^[0-9a-fA-F]{1,4}$/.test(piece)) {
        groups.push(parseInt(piece, 16));
      } else {
        return null;
      }
    }
    return groups;
  };
  const head = groupsOf(halves[0], halves.length === 1);
  const tail = halves.length === 2 ? groupsOf(halves[1], true) : [];
  if (!head || !tail) return null;
  if (halves.length === 1) return head.length === 8 ? head : null;
  const missing = 8 - head.length - tail.length;
  if (missing < 1) return null;
  return [...head, ...new Array(missing).fill(0), ...tail];
}

function isIPv4Mapped(groups) {
  return groups.slice(0, 5).every((group) => group === 0) && groups[5] === 0xffff;
}

// parseNetwork gives {family, prefix, address, network}; address and network
// are BigInts, the network with its host bits cleared.
function parseNetwork(text) {
  const parts = String(text).split("/");
  if (parts.length > 2 || parts[0] === "" || text.includes("%")) throw networkFailure();
  let family;
  let address = 0n;
  if (parts[0].includes(":")) {
    const groups = ipv6Groups(parts[0]);
    if (!groups || isIPv4Mapped(groups)) throw networkFailure();
    family = 6;
    for (const group of groups) address = (address << 16n) | BigInt(group);
  } else {
    const octets = parseIPv4Parts(parts[0]);
    if (!octets) throw networkFailure();
    family = 4;
    for (const octet of octets) address = (address << 8n) | BigInt(octet);
  }
  const width = family === 4 ? 32 : 128;
  let prefix = width;
  if (parts.length === 2) {
    prefix = parseDecimal(parts[1], width);
    if (prefix === null) throw networkFailure();
  }
  const hostBits = BigInt(width - prefix);
  const network = (address >> hostBits) << hostBits;
  return { family, prefix, address, network };
}

// The texts of one network-list line: comments and blanks removed.
function networkLineText(line) {
  let text = line;
  const hash = text.indexOf("#");
  if (hash >= 0) text = text.slice(0, hash);
  const slashes = text.indexOf("//");
  if (slashes >= 0) text = text.slice(0, slashes);
  return text.trim();
}

function networkLines(text) {
  if (new TextEncoder().encode(text).length > NETWORK_TEXT_LIMIT) {
    throw apiError("POLICY_TOO_LARGE");
  }
  const networks = [];
  text.split("\n").forEach((line, index) => {
    const entry = networkLineText(line);
    if (entry === "") return;
    try {
      networks.push(parseNetwork(entry));
    } catch (failure) {
      throw apiError("NETWORK_LINE", String(index + 1));
    }
  });
  return networks;
}

// Helpers over parsed IPv4 networks used by the server and route editors.
function parseIPv4Network(text) {
  try {
    const parsed = parseNetwork(String(text).trim());
    return parsed.family === 4 ? parsed : null;
  } catch (failure) {
    return null;
  }
}

function networkRange(parsed) {
  const size = 1n << BigInt(32 - parsed.prefix);
  return [parsed.network, parsed.network + size - 1n];
}

function networksOverlap(a, b) {
  const [aFirst, aLast] = networkRange(a);
  const [bFirst, bLast] = networkRange(b);
  return aFirst <= bLast && bFirst <= aLast;
}

function ipv4Within(parsed, first, prefix) {
  const base = parseIPv4Network(first + "/" + prefix);
  return base !== null && networksOverlap(parsed, base);
}
