// Drives a real headless Chromium against a running Adapter, for the browser integration test.
//
// Serves one small page on two loopback ports (one origin the Adapter allows, one it does not), runs the
// page's check from each origin and prints one JSON object with what the page saw:
//   {"allowed": {...}, "refused": {...}}   or   {"error": "..."} when the harness itself failed.
// Every wait is bounded: each step by a quarter of --deadline-ms, the whole run by all of it.
//
// node tools/browser-check.mjs --adapter-port N --token T --folder DIR --file NAME --range bytes=A-B
//   --allowed-port P --refused-port Q --profile-dir DIR [--chromium /usr/bin/chromium] [--deadline-ms 20000]

import http from 'node:http';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    'adapter-port': { type: 'string' },
    token: { type: 'string' },
    folder: { type: 'string' },
    file: { type: 'string' },
    range: { type: 'string' },
    'allowed-port': { type: 'string' },
    'refused-port': { type: 'string' },
    'profile-dir': { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
    'deadline-ms': { type: 'string', default: '20000' },
  },
});

// One answer only, and the process ends once it is written: stdout is a pipe whose reader may be slow.
let finished = false;
function finish(result, code) {
  if (finished) return;
  finished = true;
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(code));
}

// The page's own check: everything here runs inside the browser, as the web app's code would.
const PAGE = `<!doctype html>
<meta charset="utf-8">
<title>corvane browser check</title>
<script>
let STEP_MS = 5000;
function within(ms, what, promise) {
  return Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(what + ' timed out')), ms))]);
}
function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}
// Past the browser's cache, so that every answer, the byte range above all, is the Adapter's own.
async function fetchResult(url, init = {}) {
  try {
    const r = await within(STEP_MS, 'fetch', fetch(url, { ...init, cache: 'no-store' }));
    return { status: r.status, body: hex(await r.arrayBuffer()), contentRange: r.headers.get('Content-Range') };
  } catch (e) {
    return { error: String(e) };
  }
}
async function runCheck(p) {
  const out = {};
  STEP_MS = p.stepMs;
  const base = 'http://127.0.0.1:' + p.adapterPort;
  const ws = new WebSocket('ws://127.0.0.1:' + p.adapterPort + '/ws?token=' + encodeURIComponent(p.token));
  const inbox = [];
  let wake = null;
  ws.onmessage = (e) => { inbox.push(JSON.parse(e.data)); if (wake) wake(); };
  const next = (what) => within(STEP_MS, what, new Promise(function poll(resolve) {
    if (inbox.length) return resolve(inbox.shift());
    wake = () => { wake = null; poll(resolve); };
  }));
  out.ws = await within(STEP_MS, 'websocket open', new Promise((resolve) => {
    ws.onopen = () => resolve({ opened: true });
    ws.onclose = (e) => resolve({ opened: false, closeCode: e.code });
  })).catch((e) => ({ opened: false, error: String(e) }));
  if (out.ws.opened) {
    try {
      const first = await next('first notification');
      out.firstMethod = first.method;
      out.drivesIsArray = Array.isArray(first.params);
      ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'fs.list', params: { path: p.folder } }));
      let answer;
      do answer = await next('fs.list answer'); while (answer.id !== 1);
      out.list = answer.result
        ? answer.result.map((n) => ({ name: n.name, kind: n.kind, sizeBytes: n.sizeBytes }))
        : { error: answer.error };
    } catch (e) {
      out.wsError = String(e);
    }
    ws.close();
  }
  const filePath = p.folder + '/' + p.file;
  const fileUrl = base + '/file?path=' + encodeURIComponent(filePath) + '&token=' + encodeURIComponent(p.token);
  out.file = await fetchResult(fileUrl);
  out.range = await fetchResult(fileUrl, { headers: { Range: p.range } });
  const uploadPath = p.folder + '/' + p.uploadName;
  out.upload = await fetchResult(
      base + '/upload?path=' + encodeURIComponent(uploadPath) + '&token=' + encodeURIComponent(p.token),
      { method: 'PUT', body: p.uploadBody });
  return out;
}
</script>
`;

function serve(port) {
  const server = http.createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(PAGE);
    } else if (req.url === '/favicon.ico') {
      res.writeHead(204).end();
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(port), '127.0.0.1', () => resolve(server));
  });
}

// A busy machine (a sanitizer build, two cores shared with other work) may need most of a step's bound.
const DEADLINE_MS = Number(opt['deadline-ms']);
const STEP_MS = Math.ceil(DEADLINE_MS / 4);

async function checkFrom(context, port, uploadName) {
  const page = await context.newPage();
  // The browser tells the page only that a WebSocket failed; its console says why.
  const console = [];
  page.on('console', (m) => console.push(m.text()));
  await page.goto(`http://127.0.0.1:${port}/`, { timeout: STEP_MS });
  const result = await page.evaluate((p) => runCheck(p), {
    adapterPort: Number(opt['adapter-port']),
    token: opt.token,
    folder: opt.folder,
    file: opt.file,
    range: opt.range,
    uploadName,
    uploadBody: `uploaded from ${port}`,
    stepMs: STEP_MS,
  });
  result.console = console;
  await page.close();
  return result;
}

async function main() {
  for (const name of ['adapter-port', 'token', 'folder', 'file', 'range', 'allowed-port', 'refused-port',
                      'profile-dir']) {
    if (!opt[name]) return [{ error: `missing --${name}` }, 2];
  }
  const { chromium } = await import('playwright-core');
  const servers = [await serve(opt['allowed-port']), await serve(opt['refused-port'])];
  const context = await chromium.launchPersistentContext(opt['profile-dir'], {
    executablePath: opt.chromium,
    headless: true,
    timeout: 2 * STEP_MS,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  try {
    const allowed = await checkFrom(context, opt['allowed-port'], 'up-allowed.txt');
    const refused = await checkFrom(context, opt['refused-port'], 'up-refused.txt');
    return [{ allowed, refused }, 0];
  } finally {
    await context.close().catch(() => {});
    for (const s of servers) s.close();
  }
}

// Without this the run could outlive the test that waits for it; playwright ends the browser on exit.
setTimeout(() => finish({ error: 'deadline passed' }, 3), DEADLINE_MS);
main().then(([result, code]) => finish(result, code), (e) => finish({ error: String(e && e.stack ? e.stack : e) }, 1));
