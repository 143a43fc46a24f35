// The one harness of the browser tests. They run inside tests/support/netns-run:
// private network, mount and pid namespaces with private /run, /etc and
// /var/lib, so the real programs keep their real paths and a fixed port.
// Here: the daemon (real or a stand-in) and the web server, the gateway's
// links for the page tests, headless Chromium, and the page helpers.
import { spawn, execFileSync } from 'node:child_process';
import { createWriteStream, existsSync, mkdirSync, chownSync, chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { join, dirname } from 'node:path';
import { once } from 'node:events';
import { X509Certificate, createHash } from 'node:crypto';
import { before, after } from 'node:test';
import assert from 'node:assert/strict';

export const sourceDir = process.env.ZUND_SOURCE_DIR;
export const binaryDir = process.env.ZUND_BINARY_DIR;
if (!sourceDir || !binaryDir) throw new Error('ZUND_SOURCE_DIR and ZUND_BINARY_DIR must be set (run through CTest)');

const playwrightEntry = join(sourceDir, 'tests/e2e/node_modules/playwright-core/index.mjs');
if (!existsSync(playwrightEntry)) {
  throw new Error('playwright-core is missing: run `npm ci` in tests/e2e (make test does)');
}
const { chromium } = await import(playwrightEntry);

const SCRATCH = '/run/zund-test';
const WEB_USER = 'zund-vpn';
const SERVER_BIN = join(binaryDir, 'cmd/zund-vpn-server/zund-vpn-server');
const DAEMON_BIN = join(binaryDir, 'cmd/zund-vpn-runtimed/zund-vpn-runtimed');
export const DAEMON_SOCKET = '/run/zund-vpn-runtime/api.sock';
export const LISTEN = '127.0.0.1:10000';
export const BASE_URL = `https://${LISTEN}/`;
export const SCREENSHOTS = join(binaryDir, 'tests/e2e/screenshots');
const LOGS = join(SCRATCH, 'e2e-logs');
// Files a test makes (downloads, archives, profiles).
export const work = join(SCRATCH, 'e2e-work');

const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'];

export function requireTestNamespaces() {
  if (process.getuid() !== 0 || !existsSync(SCRATCH)) {
    throw new Error('browser tests need root inside tests/support/netns-run');
  }
  execFileSync(join(sourceDir, 'tests/support/ensure-web-user'));
  mkdirSync(LOGS, { recursive: true });
  mkdirSync(work, { recursive: true });
}

export async function waitFor(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function webUserIds() {
  const id = (flag) => Number(execFileSync('id', [flag, WEB_USER]).toString().trim());
  return { uid: id('-u'), gid: id('-g') };
}

// A background program whose output goes to a log file.
class BackgroundProcess {
  constructor(argv, name, env = {}) {
    this.logPath = join(LOGS, `${name}.log`);
    const log = createWriteStream(this.logPath, { flags: 'a' });
    this.child = spawn(argv[0], argv.slice(1), { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.pipe(log);
    this.child.stderr.pipe(log);
    this.exited = once(this.child, 'exit');
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  output() {
    return existsSync(this.logPath) ? readFileSync(this.logPath, 'utf8') : '';
  }

  async stop() {
    if (!this.running()) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(timer);
  }
}

function socketAccepts(path) {
  return new Promise((resolve) => {
    const socket = connect(path);
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function health() {
  return new Promise((resolve) => {
    const req = httpsRequest(`${BASE_URL}api/health`, { rejectUnauthorized: false, timeout: 2000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
    req.on('timeout', () => { req.destroy(); resolve(false); });
    req.end();
  });
}

// The real daemon, with the fake systemd first on PATH (netns-init).
export async function startDaemon() {
  const daemon = new BackgroundProcess([DAEMON_BIN], 'daemon');
  await waitFor(async () => !daemon.running() || socketAccepts(DAEMON_SOCKET), 30000, 'the daemon socket');
  if (!daemon.running()) throw new Error(`the daemon ended:\n${daemon.output()}`);
  return daemon;
}

// The real web server through the project's start-web-server: -init on a
// fresh state the first time, then service mode as the web account.
export class WebServer {
  constructor(runtimeSocket) {
    this.runtimeSocket = runtimeSocket;
    this.passwordFile = join(SCRATCH, 'initial-password');
    this.process = null;
  }

  async start() {
    const flags = ['-listen', LISTEN];
    if (this.runtimeSocket) flags.push('-runtime-socket', this.runtimeSocket);
    this.process = new BackgroundProcess(
      [join(sourceDir, 'tests/support/start-web-server'), SERVER_BIN, this.passwordFile, ...flags], 'web-server');
    await waitFor(async () => !this.process.running() || health(), 30000, 'the web server');
    if (!this.process.running()) throw new Error(`the web server ended:\n${this.process.output()}`);
  }

  initialPassword() {
    return readFileSync(this.passwordFile, 'utf8').trim();
  }

  async stop() {
    if (this.process) await this.process.stop();
  }
}

// The gateway of the page tests: wan0 (198.51.100.1/24) towards the
// namespace "cli", where a WireGuard client comes up, and lan0
// (192.168.10.1/24) towards "lan", whose 192.168.10.2 is the host the clients
// may reach; the real daemon, as the package runs it (the servers' own table
// off, the client firewall rules), and the web server over it.
const gateway = { daemon: null, server: null };

export async function startGateway() {
  requireTestNamespaces();
  const link = join(sourceDir, 'tests/support/netns-link');
  execFileSync(link, ['wan0', 'cli', '198.51.100.1/24', '198.51.100.2/24']);
  execFileSync(link, ['lan0', 'lan', '192.168.10.1/24', '192.168.10.2/24', '192.168.10.1']);
  writeFileSync('/proc/sys/net/ipv4/ip_forward', '1');
  // The new links' IPv6 addresses settle first: Chromium aborts a page load
  // in flight when an address of the host changes (net::ERR_NETWORK_CHANGED).
  await waitFor(async () => execFileSync('ip', ['-6', 'addr', 'show', 'tentative']).toString().trim() === '',
    30000, 'the links\' addresses to settle');
  gateway.daemon = await startDaemon();
  gateway.server = new WebServer(DAEMON_SOCKET);
  await gateway.server.start();
}

export async function stopGateway() {
  if (gateway.server) await gateway.server.stop();
  if (gateway.daemon) await gateway.daemon.stop();
}

// The logs of what a failed test file started.
function showLogsOnFailure() {
  process.on('exit', (code) => {
    if (code === 0 && !process.exitCode) return;
    for (const process_ of [gateway.daemon, gateway.server && gateway.server.process]) {
      if (process_) console.error(`--- ${process_.logPath}\n${process_.output().split('\n').slice(-40).join('\n')}`);
    }
  });
}
showLogsOnFailure();

// A stand-in daemon on a Unix socket: answers each envelope through
// `answer`, which may hold its reply as long as a test wants.
export class StandInDaemon {
  constructor(answer) {
    this.answer = answer;
    this.envelopes = [];
    this.path = join(SCRATCH, 'stand-in', 'api.sock');
    this.server = createServer((req, res) => this.handle(req, res));
  }

  async start() {
    const { uid, gid } = webUserIds();
    mkdirSync(dirname(this.path), { recursive: true });
    chownSync(dirname(this.path), 0, gid);
    chmodSync(dirname(this.path), 0o750);
    this.server.listen(this.path);
    await once(this.server, 'listening');
    chownSync(this.path, uid, gid);
    chmodSync(this.path, 0o660);
  }

  async handle(req, res) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const envelope = JSON.parse(Buffer.concat(chunks).toString() || '{}');
    this.envelopes.push(envelope);
    const { status, body } = await this.answer(envelope);
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  }

  async stop() {
    this.server.closeAllConnections();
    this.server.close();
  }
}

// One headless Chromium per test file, started by Playwright on a new empty
// profile; each page gets a context of its own (fresh storage and cookies).
let chromiumBrowser = null;

export async function launchBrowser(extraFlags = []) {
  chromiumBrowser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: [...CHROMIUM_FLAGS, ...extraFlags] });
  return chromiumBrowser;
}

// Flags under which Chromium trusts the web server's own certificate (by its
// key), as a browser that trusts it would: only then does it cache replies.
export function trustWebServerFlags() {
  const pem = readFileSync('/var/lib/zund-vpn-server/state/server.crt', 'utf8');
  const spki = new X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return [`--ignore-certificate-errors-spki-list=${createHash('sha256').update(spki).digest('base64')}`];
}

export async function closeBrowser() {
  if (chromiumBrowser) await chromiumBrowser.close();
  chromiumBrowser = null;
}

// Chromium logs every failed load as a console error; tests that provoke
// failures check those themselves.
const FAILED_LOAD = /^Failed to load resource:/;

export async function openPage(options = {}) {
  const context = await chromiumBrowser.newContext({
    ignoreHTTPSErrors: true, acceptDownloads: true, viewport: { width: 1100, height: 800 }, ...options,
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE_URL.replace(/\/$/, '') });
  const page = await context.newPage();
  // A change may take the daemon its full time on a busy machine.
  page.setDefaultTimeout(90000);
  page.on('dialog', (dialog) => dialog.accept());
  const console = [];
  page.on('console', (m) => console.push({ type: m.type(), text: m.text(), url: m.location().url }));
  page.on('pageerror', (e) => console.push({ type: 'pageerror', text: e.message, url: '' }));
  return {
    context,
    page,
    console,
    // Policy violations, script errors and console errors of the page itself.
    problems() {
      return console.filter((m) => /Content Security Policy/i.test(m.text) || m.type === 'pageerror'
        || (m.type === 'error' && !FAILED_LOAD.test(m.text)));
    },
    // Script errors only.
    errors() {
      return console.filter((m) => m.type === 'pageerror').map((m) => m.text);
    },
    failedLoads() {
      return console.filter((m) => m.type === 'error' && FAILED_LOAD.test(m.text));
    },
    async close() {
      await context.close();
    },
  };
}

export function screenshotPath(name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  return join(SCREENSHOTS, `${name}.png`);
}

export async function screenshot(page, name) {
  await page.screenshot({ path: screenshotPath(name), fullPage: true });
}

// Page helpers.
export async function signIn(page, username, password) {
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
}

export async function messageText(page) {
  return (await page.textContent('#message')).trim();
}

// How the message line looks: "success", "warning", "error", or "" when empty.
export async function messageKind(page) {
  return page.$eval('#message', (line) => ['success', 'warning', 'error'].find((kind) => line.classList.contains(kind)) || '');
}

// Whether the element is shown wholly inside the viewport.
export async function inView(page, selector) {
  return page.$eval(selector, (element) => {
    const box = element.getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
  });
}

// Every text the element shows from now on, in order, read back with
// shownTexts: a page state that lasts only a moment is not missed.
export async function recordTexts(page, selector) {
  await page.evaluate((sel) => {
    const element = document.querySelector(sel);
    window.__shownTexts = window.__shownTexts || {};
    const seen = (window.__shownTexts[sel] = [element.textContent]);
    new MutationObserver(() => {
      if (seen[seen.length - 1] !== element.textContent) seen.push(element.textContent);
    }).observe(element, { childList: true, characterData: true, subtree: true });
  }, selector);
}

export async function shownTexts(page, selector) {
  return page.evaluate((sel) => window.__shownTexts[sel], selector);
}

// The text of a key in the page's language, with its placeholders filled.
export async function pageText(page, key, params = {}) {
  return page.evaluate(({ k, p }) => filledText(k, p), { k: key, p: params });
}

// Resolves when no foreground action runs.
export async function settled(page) {
  await page.waitForFunction(() => typeof isBusy === 'function' && !isBusy() && document.getElementById('busy').hidden);
}

// From a fresh load of the page to the signed-in dashboard.
export async function signInFromStart(page, username, password) {
  await page.goto(BASE_URL);
  await page.waitForSelector('#login-form:not([hidden])');
  await settled(page);
  await signIn(page, username, password);
  await settled(page);
  if (await page.isHidden('#dashboard')) throw new Error('sign-in failed: ' + (await messageText(page)));
}

// The administrator of the gateway; the first sign-in changes its initial password.
export const adminPassword = 'Gateway-Admin-2026';

export async function signInAdmin(page) {
  try {
    await signInFromStart(page, 'admin', adminPassword);
    return;
  } catch {
    // still on its initial password
  }
  const initial = gateway.server.initialPassword();
  await signInFromStart(page, 'admin', initial);
  await page.fill('#password-current', initial);
  await page.fill('#password-next', adminPassword);
  await page.fill('#password-repeat', adminPassword);
  await page.click('#password-submit');
  await page.waitForSelector('#login-form:not([hidden])');
  await signInFromStart(page, 'admin', adminPassword);
}

// The start every page test shares: the gateway, the browser and one page
// signed in as the administrator, then `ready(page)` for the file's own
// setup; after the file's tests, all stopped and no script error seen on
// that page.
export function signedInAdminPage(ready = async () => {}) {
  let handle;
  before(async () => {
    await startGateway();
    await launchBrowser();
    handle = await openPage();
    await signInAdmin(handle.page);
    await ready(handle.page);
  });
  after(async () => {
    await closeBrowser();
    await stopGateway();
    assert.deepEqual(handle.errors(), [], 'no script error on the page');
  });
}

export async function openTab(page, name) {
  await page.click('#tab-' + name);
  await settled(page);
}

// Each page in both languages, for looking at.
export async function screenshotPages(page, prefix, pages) {
  for (const language of ['en', 'ru']) {
    await page.selectOption('#language', language);
    await settled(page);
    for (const name of pages) {
      await openTab(page, name);
      await screenshot(page, `${prefix}-${name}-${language}`);
    }
  }
  await page.selectOption('#language', 'en');
  await settled(page);
}

// Commands on the gateway and in its namespaces.
export function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', ...options });
}

export function inNamespace(namespace, command, args, options = {}) {
  return run('ip', ['netns', 'exec', namespace, command, ...args], options);
}

// Set-up through the page's own API calls: a group and servers that use it.
export async function seedServers(page, names) {
  await page.evaluate(async (servers) => {
    await api('/api/network-profiles', { revision: 0, action: 'group-create',
      group: { id: 'g-lab', name: 'Lab', entries: '192.168.10.0/24', uplink_id: '' } });
    for (const [index, name] of servers.entries()) {
      const view = await api('/api/runtime');
      const second = 80 + index;
      await api('/api/runtime', { action: 'server-create', revision: view.revision, server_id: '', server: serverRecord({
        name, listen_address: '0.0.0.0', listen_port: String(51830 + index), published_endpoint: '198.51.100.1:' + (51830 + index),
        server_address: `10.${second}.0.1/24`, client_network: `10.${second}.0.0/24`, dns: '1.1.1.1', autostart: false,
        group_ids: ['g-lab'] }) });
    }
    await loadSession();
  }, names);
  await settled(page);
}

// A unit of the systemd stand-in that runs the given shell script on start.
export function standInUnit(unit, script) {
  const dir = join(process.env.ZUND_FAKE_SYSTEMD_DIR, 'exec');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, unit), '#!/bin/sh\nset -e\numask 077\n' + script, { mode: 0o755 });
}

// A "status" view of `servers` WireGuard servers with `clients` clients
// each, shaped as the daemon sends it, for a stand-in daemon at sizes the
// real one takes hours to reach.
export function scaleView(servers, clients, revision = 1) {
  const view = { revision, servers: {}, uplinks: {}, interfaces: [], tunnels: null, ports: [] };
  for (let s = 0; s < servers; s++) {
    const name = `wg${s}`;
    const second = 80 + (s % 170);
    const peers = [];
    const records = {};
    for (let c = 0; c < clients; c++) {
      const client = `c${String(c).padStart(5, '0')}`;
      peers.push({ name: client, address: `10.${second}.${c >> 8}.${c & 255}/32`, created_at: '2026-01-02T03:04:05Z',
        can_download: true });
      records[client] = { groups_mode: 'inherit', group_ids: [] };
    }
    view.servers[name] = {
      active_uplink_id: '',
      input: { name, transport: 'wireguard', listen_address: '0.0.0.0', listen_port: 51820 + s,
        server_address: `10.${second}.0.1/16`, client_network: `10.${second}.0.0/16`,
        published_endpoint: `198.51.100.1:${51820 + s}`, dns: ['1.1.1.1'], client_isolation: true, internet_access: false },
      owner: 'admin', uplink_id: '',
      defaults: { group_ids: ['g-lab'], input_id: 'input-networks', forward_id: 'forward-networks', nat_id: 'nat-masquerade' },
      clients: records, enabled: true, autostart: true, active: true, peers,
    };
    view.ports.push({ protocol: 'udp', port: 51820 + s, owner: name });
  }
  return view;
}

// Bytes the page moves (requests and replies, headers included) from now
// on, read with `take`.
export async function countBytes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  let bytes = 0;
  const requests = [];
  cdp.on('Network.requestWillBeSent', (event) => {
    requests.push(event.request.url);
    const headers = Object.entries(event.request.headers || {}).reduce((n, [k, v]) => n + k.length + v.length + 4, 0);
    bytes += headers + (event.request.postData || '').length;
  });
  cdp.on('Network.loadingFinished', (event) => {
    bytes += event.encodedDataLength;
  });
  return {
    take() {
      const taken = { bytes, requests: [...requests] };
      bytes = 0;
      requests.length = 0;
      return taken;
    },
    async stop() {
      await cdp.detach();
    },
  };
}
