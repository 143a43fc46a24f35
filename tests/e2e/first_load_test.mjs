// What loading the page costs: its files come gzipped; no reply, file or
// API, is stored by the browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  requireTestNamespaces, WebServer, launchBrowser, closeBrowser, openPage, settled, BASE_URL,
  trustWebServerFlags,
} from './harness.mjs';

let server;

before(async () => {
  requireTestNamespaces();
  server = new WebServer(null);
  await server.start();
  await launchBrowser(trustWebServerFlags());
});

after(async () => {
  await closeBrowser();
  await server.stop();
});

// Every reply the page gets: its path, encoding and caching, and the status
// the network gave, if it was asked at all (a reply the browser kept has none;
// a 304 shows to the page as the kept 200).
async function watchReplies(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const replies = new Map();
  const reply = (id) => replies.get(id) || replies.set(id, { network: null }).get(id);
  cdp.on('Network.responseReceived', ({ requestId, response }) => {
    const headers = Object.fromEntries(Object.entries(response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    Object.assign(reply(requestId), {
      path: new URL(response.url).pathname,
      encoding: headers['content-encoding'] || '',
      cacheControl: headers['cache-control'] || '',
    });
  });
  cdp.on('Network.responseReceivedExtraInfo', ({ requestId, statusCode }) => {
    reply(requestId).network = statusCode;
  });
  return () => {
    const taken = [...replies.values()].filter((r) => r.path);
    replies.clear();
    return taken;
  };
}

test('the files come gzipped and nothing is stored', async () => {
  const { page, close } = await openPage();
  const replies = await watchReplies(page);
  await page.goto(BASE_URL);
  await settled(page);
  const first = replies();
  // Every file from the network: none is kept.
  const files = first.filter((reply) => !reply.path.startsWith('/api/') && reply.network !== null);
  assert.ok(new Set(files.map((reply) => reply.path)).size >= 14, `files: ${files.map((reply) => reply.path)}`);
  for (const reply of files) {
    assert.deepEqual([reply.path, reply.network, reply.encoding], [reply.path, 200, 'gzip']);
  }
  for (const reply of first) {
    assert.match(reply.cacheControl, /no-store/, reply.path);
  }
  await close();
});
