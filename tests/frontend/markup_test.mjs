// Server and user texts reach the page only as text: no script builds
// markup from strings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const root = process.env.ZUND_SOURCE_DIR || new URL('../..', import.meta.url).pathname;
const frontend = join(root, 'frontend');
const MARKUP_SINKS = /\.(innerHTML|outerHTML)\s*[+]?=|\binsertAdjacentHTML\s*\(|\bdocument\.write(ln)?\s*\(|\bcreateContextualFragment\s*\(|\bDOMParser\b|\bsetHTMLUnsafe\s*\(|\bnew\s+Function\s*\(|\beval\s*\(/;

test('no frontend script writes markup from strings or runs strings as code', () => {
  const offenders = [];
  for (const name of readdirSync(frontend).filter((n) => n.endsWith('.js'))) {
    readFileSync(join(frontend, name), 'utf8').split('\n').forEach((line, index) => {
      if (MARKUP_SINKS.test(line)) offenders.push(`${name}:${index + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(offenders, []);
});

test('the page holds no inline script, style or event handler', () => {
  const html = readFileSync(join(frontend, 'index.html'), 'utf8');
  assert.deepEqual([...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>/g)].map((m) => m[0]), [], 'inline scripts');
  assert.doesNotMatch(html, /<style\b/);
  assert.doesNotMatch(html, /\sstyle=/);
  assert.doesNotMatch(html, /\son[a-z]+=/);
  const scripts = [...html.matchAll(/<script defer src="([a-z-]+)\.js\?v=BUILD_VERSION"><\/script>/g)].map((m) => m[1]);
  assert.deepEqual(scripts, ['connection', 'app', 'page', 'accounts', 'networks', 'network-profiles', 'runtime', 'routes',
    'update', 'backup', 'navigation']);
});
