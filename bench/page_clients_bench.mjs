// Page benchmark, run by hand (never by ctest; it asserts nothing): the web
// server and headless Chromium of the browser tests against a stand-in
// daemon that serves a view of one server with N clients, so that what is
// measured is the page and the web server, at sizes the real daemon takes
// hours to reach. For each N it prints:
//   - load: the servers view read and drawn (loadRuntime), in ms;
//   - open: a click on "Clients" until the next frame is drawn, in ms;
//   - idle: bytes per minute (requests and replies, headers included) that
//     the servers page moves while nobody touches it, with the list shown
//     and with the clients view open;
// and, once, the bytes of a first load and of a reload of the page.
//
//   tests/support/netns-run env ZUND_SOURCE_DIR=$PWD ZUND_BINARY_DIR=$PWD/build \
//     node bench/page_clients_bench.mjs [IDLE_SECONDS (60)] [SIZES (1,300,1000,10000)]
import {
  requireTestNamespaces, WebServer, StandInDaemon, launchBrowser, closeBrowser, openPage, signIn, settled, BASE_URL,
  scaleView, countBytes, trustWebServerFlags,
} from '../tests/e2e/harness.mjs';

const idleSeconds = Number(process.argv[2] || 60);
const sizes = (process.argv[3] || '1,300,1000,10000').split(',').map(Number);
const PASSWORD = 'Sturdy-Router-2026';
const ROUTES = { current: [], revision: 1, routes: [], interfaces: [], pending_until: 0 };
let view = scaleView(1, 1);

const daemon = new StandInDaemon(async ({ mutation }) => {
  const action = mutation && mutation.action;
  if (action === 'status') return { status: 200, body: view };
  if (action === 'route-status') return { status: 200, body: ROUTES };
  return { status: 200, body: { ok: true } };
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function signedIn(page, server) {
  await page.goto(BASE_URL);
  await settled(page);
  await signIn(page, 'admin', server.initialPassword());
  await page.waitForSelector('#dashboard:not([hidden])');
  await page.evaluate(({ current, next }) => api('/api/password', { current, next }),
    { current: server.initialPassword(), next: PASSWORD });
  await page.goto(BASE_URL);
  await settled(page);
  await signIn(page, 'admin', PASSWORD);
  await settled(page);
  await page.click('#tab-servers');
  await settled(page);
}

// A click on the server's first button ("Clients") until the frame after it.
function openClientsMs(page) {
  return page.evaluate(async () => {
    closeServerArea();
    const clients = document.querySelector('#server-list .card.server[data-server="wg0"] button');
    const started = performance.now();
    clients.click();
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - started;
  });
}

function loadMs(page) {
  return page.evaluate(async () => {
    const started = performance.now();
    await loadRuntime();
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - started;
  });
}

async function idleBytesPerMinute(page) {
  const counter = await countBytes(page);
  await sleep(idleSeconds * 1000);
  const { bytes } = counter.take();
  await counter.stop();
  return Math.round((bytes * 60) / idleSeconds);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  requireTestNamespaces();
  await daemon.start();
  const server = new WebServer(daemon.path);
  await server.start();
  // As a browser that trusts the server's certificate: only then does it cache.
  await launchBrowser(trustWebServerFlags());
  try {
    const handle = await openPage();
    const page = handle.page;
    await signedIn(page, server);

    // First load and reload, in a context of its own (nothing cached yet).
    const fresh = await openPage();
    const counter = await countBytes(fresh.page);
    await fresh.page.goto(BASE_URL);
    await settled(fresh.page);
    const first = counter.take();
    await fresh.page.reload();
    await settled(fresh.page);
    const again = counter.take();
    const own = (taken) => taken.requests.filter((url) => !url.includes('/api/')).length;
    console.log(`first load: ${first.bytes} bytes, ${own(first)} file loads; ` +
      `reload: ${again.bytes} bytes, ${own(again)} file loads, kept ones included (the bytes include the API calls)`);
    await counter.stop();
    await fresh.close();

    console.log('clients | load ms | open ms (median of 5) | idle list B/min | idle clients view B/min');
    for (const size of sizes) {
      view = scaleView(1, size);
      await page.evaluate(() => closeServerArea());
      const load = await loadMs(page);
      const opens = [];
      for (let i = 0; i < 5; i++) opens.push(await openClientsMs(page));
      await page.evaluate(() => closeServerArea());
      const idleList = await idleBytesPerMinute(page);
      await openClientsMs(page);
      const idleOpen = await idleBytesPerMinute(page);
      await page.evaluate(() => closeServerArea());
      console.log(`${size} | ${load.toFixed(0)} | ${median(opens).toFixed(0)} (${opens.map((v) => v.toFixed(0)).join(' ')})` +
        ` | ${idleList} | ${idleOpen}`);
    }
    await handle.close();
  } finally {
    await closeBrowser();
    await daemon.stop();
    await server.stop();
  }
}

await main();
