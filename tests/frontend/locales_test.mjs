// The locale files against what the page shows and what the programs send.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const root = process.env.ZUND_SOURCE_DIR || new URL('../..', import.meta.url).pathname;
const frontend = join(root, 'frontend');
const readJSON = (path) => JSON.parse(readFileSync(path, 'utf8'));
const en = readJSON(join(frontend, 'locales/en.json'));
const ru = readJSON(join(frontend, 'locales/ru.json'));

// Keys the scripts build from values the servers send.
const BUILT_KEYS = {
  cap_: ['admin.full', 'servers.read', 'servers.create', 'servers.manage', 'clients.read', 'clients.manage',
    'clients.export', 'uplinks.read', 'uplinks.manage', 'policies.read', 'policies.manage'].map((c) => c.replaceAll('.', '_')),
  scope_: ['all', 'owned', 'selected'],
  update_phase_: ['idle', 'failed', 'current', 'running', 'checking', 'complete', 'available'],
  restore_state_: ['running', 'complete', 'failed'],
  route_type_: ['unreachable', 'blackhole', 'prohibit', 'throw', 'local', 'broadcast'],
  route_via_: ['interface', 'gateway'],
  '': ['route_disabled', 'route_active', 'route_wait_gateway', 'route_wait_interface', 'route_recovering'],
  transport_: ['wireguard'],
  // The plural forms that pluralText picks (Russian needs "one" and "few").
  route_pending_: ['one', 'few'],
  server_address_change_warning_: ['one', 'few'],
  field_too_long_: ['one'],
};

// Codes that show the general failure text by design: the page never
// provokes them in normal use.
const GENERAL_TEXT_CODES = new Set(['METHOD_NOT_ALLOWED', 'ORIGIN_DENIED', 'NOT_FOUND', 'JSON_REQUIRED',
  'BACKUP_NOT_FOUND', 'CONFIRM_REQUIRED', 'BACKUP_TOO_MANY_FILES', 'BACKUP_UNSUPPORTED_FILE',
  'BACKUP_STATE_UNAVAILABLE']);

// Upper-case texts in the sources that are names, not codes.
const NOT_CODES = [/^BUILD_VERSION$/, /^BRENIX_VPN_/, /^ZUND_[A-Z_]*(DIR|PATH|TEST)$/, /^SSL_CERT_(FILE|DIR)$/,
  /^(LC_ALL|DEBIAN_FRONTEND|NEEDRESTART_MODE)$/, // environment names
  /^TLS_[A-Z0-9_]+_SHA(256|384)$/]; // TLS 1.3 suite names

// Texts that read the same in both languages.
const SAME_IN_BOTH = new Set(['title', 'route_source_dhcp', 'transport_wireguard']);

function filesUnder(dir, keep) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...filesUnder(path, keep));
    else if (keep(path)) found.push(path);
  }
  return found;
}

function matchesOf(text, pattern) {
  return [...text.matchAll(pattern)].map((m) => m[1]);
}

function keysUsedByPage() {
  const used = new Map();
  const note = (key, where) => { if (!used.has(key)) used.set(key, where); };
  const html = readFileSync(join(frontend, 'index.html'), 'utf8');
  for (const key of matchesOf(html, /data-i18n(?:-label)?="([^"]+)"/g)) note(key, 'index.html');
  for (const path of filesUnder(frontend, (p) => p.endsWith('.js'))) {
    const source = readFileSync(path, 'utf8');
    const where = relative(root, path);
    const patterns = [
      /\bt\(\s*['"]([^'"]+)['"]/g,
      /\bmessage\(\s*['"]([^'"]+)['"]/g,
      /\bnotice\(\s*['"]([^'"]+)['"]/g,
      /\bpluralText\(\s*['"]([^'"]+)['"]/g,
      /\bsetSaveReason\([^,()]+,\s*['"]([^'"]+)['"]/g,
      /['"]((?:issue|save)_[a-z_]+)['"]/g, // the texts of failing fields and of a save that is off
      /\bapiError\(\s*['"]([^'"]+)['"]/g,
      /dataset\.i18n(?:Label)?\s*=\s*['"]([^'"]+)['"]/g,
      /data-i18n(?:-label)?="([^"]+)"/g,
      /['"]([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)['"]/g, // every code the page names is one it shows
    ];
    for (const pattern of patterns) for (const key of matchesOf(source, pattern)) note(key, where);
  }
  for (const [prefix, values] of Object.entries(BUILT_KEYS)) {
    for (const value of values) note(prefix + value, `built ${prefix}*`);
  }
  return used;
}

function isCode(text, line) {
  if (NOT_CODES.some((pattern) => pattern.test(text))) return false;
  return !/\b(?:get|set)?env\(/.test(line);
}

function codesSentByPrograms() {
  const codes = new Map();
  const sources = [join(root, 'internal'), join(root, 'cmd')].flatMap((dir) =>
    filesUnder(dir, (p) => /\.(h|cpp)$/.test(p) && !p.endsWith('_test.cpp')));
  for (const path of sources) {
    const lines = readFileSync(path, 'utf8').split('\n');
    lines.forEach((line, index) => {
      for (const code of matchesOf(line, /"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)(?::[^"]*)?"/g)) {
        if (isCode(code, line) && !codes.has(code)) codes.set(code, `${relative(root, path)}:${index + 1}`);
      }
    });
  }
  return codes;
}

test('the manifest offers English by default and Russian', () => {
  const index = readJSON(join(frontend, 'locales/index.json'));
  assert.equal(index.default, 'en');
  assert.deepEqual(index.locales, [{ id: 'en', name: 'English' }, { id: 'ru', name: 'Русский' }]);
});

test('both languages hold the same keys, each a text with the same placeholders', () => {
  assert.deepEqual(Object.keys(ru).sort(), Object.keys(en).sort());
  const untranslated = [];
  for (const key of Object.keys(en)) {
    for (const table of [en, ru]) {
      assert.equal(typeof table[key], 'string', key);
      assert.notEqual(table[key].trim(), '', key);
    }
    assert.deepEqual(matchesOf(ru[key], /(\{[a-z]+\})/g).sort(), matchesOf(en[key], /(\{[a-z]+\})/g).sort(), key);
    if (ru[key] === en[key] && !SAME_IN_BOTH.has(key)) untranslated.push(key);
  }
  assert.deepEqual(untranslated, [], 'Russian texts still in English');
  assert.match(en.NETWORK_LINE, /\{line\}/);
  assert.match(en.route_pending, /\{seconds\}/);
  assert.match(en.server_address_change_warning, /\{count\}/);
});

test('every key the page uses has a text', () => {
  const missing = [...keysUsedByPage()].filter(([key]) => !Object.hasOwn(en, key)).map(([key, where]) => `${key} (${where})`);
  assert.deepEqual(missing, []);
});

test('every code the programs can send has a text, but those meant for the general text', () => {
  const codes = codesSentByPrograms();
  assert.ok(codes.size > 50, 'the scan found the codes of the sources');
  const missing = [...codes].filter(([code]) => !GENERAL_TEXT_CODES.has(code) && !Object.hasOwn(en, code))
    .map(([code, where]) => `${code} (${where})`);
  assert.deepEqual(missing, []);
  const general = [...GENERAL_TEXT_CODES].filter((code) => Object.hasOwn(en, code));
  assert.deepEqual(general, [], 'these codes show the general failure text');
});
