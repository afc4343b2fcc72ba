// A headless Chromium (playwright-core) on a small web page that uses the Adapter the way the web app does: its
// JSON-RPC socket, its file routes, its terminals, and a relay session it opens with WebCrypto as a browser
// elsewhere would. The page is served here from two loopback origins: the "app" origin, which the Adapter under
// test allows, and an "elsewhere" origin, which it does not (a browser on another machine, reaching it only
// through the relay).
//
// Driven over standard input and output, one JSON object a line (the protocol of relay_peer.mjs):
//   {"cmd": NAME, "page": "app"|"elsewhere", "args": {...}, "shot": FILE?}
// runs the page's function NAME with args inside the browser and answers {"reply": NAME, "ok": true, "result": R}
// or {"reply": NAME, "ok": false, "error": E}; with "shot" the page is then saved as a PNG under --shots.
//   {"cmd": "quit"} closes the browser and ends the process.
// Every page function writes what it does into the page's own log, so that a screenshot shows the journey.
//
// node journey_page.mjs --app-port P --elsewhere-port Q --profile-dir DIR --shots DIR [--chromium PATH]
import { createRequire } from 'node:module';
import http from 'node:http';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';

const require = createRequire(import.meta.url);
const { values: opt } = parseArgs({
  options: {
    'app-port': { type: 'string' },
    'elsewhere-port': { type: 'string' },
    'profile-dir': { type: 'string' },
    shots: { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});
const say = (value) => process.stdout.write(JSON.stringify(value) + '\n');

// Everything below runs inside the browser.
const PAGE = String.raw`<!doctype html>
<meta charset="utf-8">
<title>corvane journey</title>
<style>body{font:12px monospace;margin:8px} h1{font-size:14px} pre{white-space:pre-wrap;word-break:break-all}</style>
<h1 id="title">corvane journey</h1>
<pre id="log"></pre>
<script>
const enc = new TextEncoder();
const dec = new TextDecoder();
function log(line) {
  const el = document.getElementById('log');
  el.textContent += new Date().toISOString().slice(11, 23) + ' ' + line + '\n';
  const lines = el.textContent.split('\n');
  if (lines.length > 60) el.textContent = lines.slice(-60).join('\n');
}
function title(text) { document.getElementById('title').textContent = text; log('== ' + text); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function within(ms, what, promise) {
  return Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(what + ' timed out')), ms))]);
}
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const unhex = (text) => new Uint8Array(text.match(/../g).map((h) => parseInt(h, 16)));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
async function sha256(buffer) { return hex(new Uint8Array(await crypto.subtle.digest('SHA-256', buffer))); }
function b64(buffer) {
  let s = '';
  const bytes = new Uint8Array(buffer);
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// ---- the Adapter's JSON-RPC socket, as the web app keeps it
const app = { ws: null, base: '', token: '', next: 1, pending: new Map(), notes: [], noteWaiters: [], closed: null };
function onNote(note) {
  app.notes.push(note);
  if (note.method === 'execution.progress' && note.params.status !== 'running')
    log('progress ' + note.params.opId + ' ' + note.params.status + (note.params.message ? ' ' + note.params.message : ''));
  for (const w of app.noteWaiters.slice()) w();
}
async function connect(port, token) {
  app.base = 'http://127.0.0.1:' + port;
  app.token = token;
  app.notes = [];
  app.closed = null;
  const ws = new WebSocket('ws://127.0.0.1:' + port + '/ws?token=' + encodeURIComponent(token));
  app.ws = ws;
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.id !== undefined && app.pending.has(m.id)) {
      const resolve = app.pending.get(m.id);
      app.pending.delete(m.id);
      resolve(m);
    } else if (m.method) {
      onNote(m);
    }
  };
  await within(20000, 'websocket open', new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('websocket failed'));
  }));
  ws.onclose = (e) => {
    if (app.ws !== ws) return;  // a socket of an Adapter since restarted
    app.closed = e.code;
    log('connection to the Adapter closed (' + e.code + ')');
    for (const [, resolve] of app.pending) resolve({ closed: e.code });
    app.pending.clear();
    for (const w of app.noteWaiters.slice()) w();
  };
  const first = await waitNote((n) => true, 20000);
  log('paired with the Adapter on port ' + port + '; first notification ' + first.method);
  return first;
}
function rpc(method, params, ms = 60000) {
  const id = app.next++;
  const request = { jsonrpc: '2.0', id, method };
  if (params !== undefined) request.params = params;
  if (app.closed !== null) return Promise.resolve({ closed: app.closed });
  app.ws.send(JSON.stringify(request));
  return within(ms, method, new Promise((resolve) => app.pending.set(id, resolve)));
}
// The first kept notification that pred holds for, taken from the kept ones.
function waitNote(pred, ms = 60000) {
  return within(ms, 'notification', new Promise((resolve, reject) => {
    const look = () => {
      const i = app.notes.findIndex(pred);
      if (i >= 0) {
        app.noteWaiters = app.noteWaiters.filter((w) => w !== look);
        resolve(app.notes.splice(i, 1)[0]);
      } else if (app.closed !== null) {
        app.noteWaiters = app.noteWaiters.filter((w) => w !== look);
        reject(new Error('connection closed while waiting'));
      }
    };
    app.noteWaiters.push(look);
    look();
  }));
}
const q = (path) => encodeURIComponent(path) + '&token=' + encodeURIComponent(app.token);
async function download(route, path) {
  const r = await fetch(app.base + route + '?path=' + q(path), { cache: 'no-store' });
  const body = await r.arrayBuffer();
  return { status: r.status, size: body.byteLength, sha256: await sha256(body), body,
           contentType: r.headers.get('Content-Type') };
}
function finalOf(opId) {
  return waitNote((n) => n.method === 'execution.progress' && n.params.opId === opId && n.params.status !== 'running',
                  120000).then((n) => n.params);
}
function driveStatuses(drives) {
  const out = {};
  for (const d of drives) if (d.kind === 'remote') out[d.volumeId] = d.status;
  return out;
}
// Registers the remote volumes, as the web app does after every start, and waits for their probes.
async function addRemotes(remotes) {
  const answers = [];
  for (const params of remotes) {
    const r = await rpc('remote.add', params);
    answers.push(r.error ? { error: r.error } : { ok: true });
    log('remote.add ' + params.protocol + '://' + params.host + ':' + params.port + ' -> ' + (r.error ? r.error.message : 'added'));
  }
  let statuses = {};
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline) {
    const listed = await rpc('drives.list');
    statuses = driveStatuses(listed.result || []);
    const values = Object.values(statuses);
    if (values.length >= remotes.length && values.every((s) => s === 'ready')) break;
    await sleep(200);
  }
  log('remote volumes: ' + JSON.stringify(statuses));
  return { answers, statuses };
}
function names(nodes) { return (nodes || []).map((n) => ({ name: n.name, kind: n.kind, sizeBytes: n.sizeBytes })); }
function leaves(node, out = []) {
  if (!node) return out;
  if (node.kind === 'file') out.push(node.path);
  for (const c of node.children || []) leaves(c, out);
  return out;
}

// One call of the web app's own (a ticket the web service issued, say), logged by name only.
async function call(p) {
  const answer = await rpc(p.method, p.params);
  log(p.method + ': ' + (answer.error ? answer.error.message : 'ok'));
  return answer;
}

// ---- step 1: the local disk
async function local(p) {
  title('1. pairing, browsing and files on the local disk');
  const first = await connect(p.port, p.token);
  const out = { firstMethod: first.method };
  const listed = await rpc('fs.list', { path: p.folder });
  out.list = listed.result ? names(listed.result) : { error: listed.error };
  log('fs.list ' + p.folder + ': ' + (listed.result ? listed.result.map((n) => n.name).join(', ') : JSON.stringify(listed.error)));
  const found = await rpc('fs.search', { root: p.folder, query: p.query });
  out.search = found.result !== undefined ? leaves(found.result) : { error: found.error };
  log('fs.search "' + p.query + '": ' + JSON.stringify(out.search));
  const file = await download('/file', p.folder + '/' + p.file);
  out.file = { status: file.status, size: file.size, sha256: file.sha256 };
  log('downloaded ' + p.file + ': ' + file.status + ', ' + file.size + ' bytes, sha256 ' + file.sha256.slice(0, 16) + '…');
  const archive = await download('/archive', p.folder + '/' + p.archiveFolder);
  out.archive = { status: archive.status, size: archive.size, contentType: archive.contentType, base64: b64(archive.body) };
  log('downloaded the archive of ' + p.archiveFolder + ': ' + archive.status + ', ' + archive.size + ' bytes');
  const up = await fetch(app.base + '/upload?path=' + q(p.folder + '/' + p.upload.name), { method: 'PUT', body: p.upload.body });
  out.upload = { status: up.status, body: await up.text() };
  log('uploaded ' + p.upload.name + ': ' + up.status);
  return out;
}

// ---- step 2: remote volumes and a plan across them
async function remotes(p) {
  title('2. remote volumes: SFTP and an S3 bucket');
  const out = await addRemotes(p.remotes);
  out.lists = {};
  for (const folder of p.list) {
    const listed = await rpc('fs.list', { path: folder });
    out.lists[folder] = listed.result ? names(listed.result) : { error: listed.error };
    log('fs.list ' + folder + ': ' + (listed.result ? listed.result.map((n) => n.name).join(', ') : JSON.stringify(listed.error)));
  }
  return out;
}
async function dispatch(p) {
  title('2. a plan copying the SFTP folder to S3 and to the local disk');
  const answer = await rpc('execution.dispatch', { ops: p.ops });
  log('execution.dispatch of ' + p.ops.length + ' operations: ' + JSON.stringify(answer.result || answer.error));
  const finals = [];
  for (const id of p.waitFor || []) finals.push(await finalOf(id));
  return { answer, finals };
}
async function resume(p) {
  title('2. after the crash: the plan resumed');
  const first = await connect(p.port, p.token);
  const out = { firstMethod: first.method };
  out.remotes = await addRemotes(p.remotes);
  const pending = await rpc('plan.pending');
  out.pending = pending.result ? pending.result.plans : { error: pending.error };
  log('pending plans: ' + JSON.stringify(out.pending).slice(0, 300));
  if (!pending.result || pending.result.plans.length !== 1) return out;
  const planId = pending.result.plans[0].planId;
  out.resume = await rpc('plan.resume', { planId });
  log('plan.resume ' + planId + ': ' + JSON.stringify(out.resume.result || out.resume.error));
  out.finals = [];
  for (const id of p.waitFor) out.finals.push(await finalOf(id));
  out.hashes = {};
  for (const f of p.hash) {
    const got = await download('/file', f);
    out.hashes[f] = got.status === 200 ? got.sha256 : 'status ' + got.status;
  }
  log('hashed ' + p.hash.length + ' files through the Adapter');
  const refused = await rpc('execution.dispatch', { ops: [p.forbidden] });
  out.forbidden = refused.error ? { error: refused.error } : await finalOf(p.forbidden.id);
  log('a delete the team grant does not allow: ' + JSON.stringify(out.forbidden));
  return out;
}

// ---- step 3: terminals
async function terminal(p) {
  title('3. a terminal in ' + p.path);
  const ws = new WebSocket('ws://127.0.0.1:' + p.port + '/terminal?token=' + encodeURIComponent(p.token) +
                           '&path=' + encodeURIComponent(p.path));
  ws.binaryType = 'arraybuffer';
  let output = '';
  const texts = [];
  const seen = new Promise((resolve) => {
    ws.onmessage = (e) => {
      if (typeof e.data === 'string') texts.push(e.data);
      else output += dec.decode(new Uint8Array(e.data), { stream: true });
      if (output.includes(p.expect)) resolve();
    };
    ws.onclose = () => resolve();
  });
  await within(20000, 'terminal open', new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('terminal socket failed'));
  }));
  ws.send(enc.encode(p.command + '\n'));
  await within(30000, 'terminal output', seen).catch((e) => texts.push(String(e)));
  ws.send(enc.encode('exit\n'));
  await within(10000, 'terminal end', new Promise((resolve) => {
    if (ws.readyState === WebSocket.CLOSED) resolve();
    ws.onclose = resolve;
  })).catch(() => ws.close());
  const clean = output.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').replace(/\x1b\][^\x07]*\x07/g, '');
  for (const line of clean.split(/\r?\n/).slice(-8)) if (line.trim()) log('  | ' + line);
  return { output, texts };
}

// ---- step 4: another Adapter on the LAN
async function peerSeen(p) {
  title('4. discovery: waiting for the other Adapter');
  const deadline = Date.now() + p.timeoutMs;
  while (Date.now() < deadline) {
    const listed = await rpc('discovery.list');
    const peer = (listed.result || []).find((r) => JSON.stringify(r).includes(p.fingerprint));
    if (peer) {
      log('peer on the LAN: ' + JSON.stringify(peer).slice(0, 200));
      return { peer };
    }
    await sleep(250);
  }
  return { peer: null };
}
async function push(p) {
  title('4. pushing to the other Adapter (' + p.label + ')');
  const dest = { destUrl: p.url, destToken: p.token, destFingerprint: p.fingerprint };
  const out = { folders: [], files: [] };
  for (const folder of p.folders) {
    const r = await rpc('transfer.mkdir_on_peer', { ...dest, destPath: folder }, 120000);
    out.folders.push(r.error ? { error: r.error } : { ok: true });
    log('mkdir on the peer ' + folder + ': ' + (r.error ? r.error.message : 'ok'));
  }
  for (const f of p.files) {
    const r = await rpc('transfer.push_to_peer', { ...dest, sourcePath: f.source, destPath: f.dest }, 120000);
    out.files.push(r.error ? { error: r.error } : { ok: true });
    log('push ' + f.source + ' -> ' + f.dest + ': ' + (r.error ? r.error.message : 'ok'));
  }
  // The log also holds the files this page downloaded: only the pushes count here.
  const listed = await rpc('transfers.list');
  out.pushed = (listed.result || []).filter((r) => r.kind === 'pushed');
  return out;
}

// ---- step 5: a browser elsewhere, through the relay
class Direction {
  constructor(key, name) { this.key = key; this.prefix = cat(enc.encode(name), new Uint8Array([0])); this.next = 0n; }
  header(sequence) { const h = new Uint8Array(8); new DataView(h.buffer).setBigUint64(0, sequence, false); return h; }
  async seal(plain) {
    const header = this.header(this.next);
    this.next += 1n;
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: cat(this.prefix, header), additionalData: header,
                                                 tagLength: 128 }, this.key, plain);
    return cat(header, new Uint8Array(sealed));
  }
  async open(bytes) {
    if (bytes.length < 8) throw new Error('frame too short');
    const sequence = new DataView(bytes.buffer, bytes.byteOffset, 8).getBigUint64(0, false);
    if (sequence !== this.next) throw new Error('frame out of sequence');
    const header = bytes.slice(0, 8);
    const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: cat(this.prefix, header), additionalData: header,
                                                tagLength: 128 }, this.key, bytes.slice(8));
    this.next += 1n;
    return new Uint8Array(plain);
  }
}
async function directionKey(transcript, secret, name) {
  const ikm = await crypto.subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: transcript,
                                                info: enc.encode('corvane-mesh-v1' + name) }, ikm, 256);
  return crypto.subtle.importKey('raw', bits, 'AES-GCM', false, ['encrypt', 'decrypt']);
}
async function relaySession(p) {
  const ws = new WebSocket(p.url);
  ws.binaryType = 'arraybuffer';
  await within(20000, 'bridge open', new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('bridge socket failed'));
  }));
  const pair = await crypto.subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const clientPub = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
  const clientNonce = crypto.getRandomValues(new Uint8Array(16));
  const frames = [];
  let wake = null;
  let closed = null;
  const firstText = new Promise((resolve) => {
    ws.onmessage = (e) => {
      if (typeof e.data === 'string' && !frames.hello) { frames.hello = true; resolve(e.data); return; }
      frames.push(new Uint8Array(e.data));
      if (wake) wake();
    };
  });
  ws.onclose = (e) => { closed = e.code; if (wake) wake(); };
  ws.send(JSON.stringify({ clientEphemeralPub: hex(clientPub), clientNonce: hex(clientNonce), clientTicket: p.ticket }));
  const answer = JSON.parse(await within(30000, 'AdapterHello', firstText));
  const identityRaw = unhex(answer.identityPubRaw);
  const digest = 'sha256:' + hex(new Uint8Array(await crypto.subtle.digest('SHA-256', identityRaw)));
  if (digest !== p.fingerprint) throw new Error('identity does not match the pinned fingerprint');
  const adapterPub = unhex(answer.adapterEphemeralPub);
  const transcript = cat(enc.encode('corvane-mesh-v1'), clientPub, clientNonce, adapterPub, unhex(answer.adapterNonce),
                         enc.encode(p.sessionId), enc.encode(p.fingerprint));
  const identity = await crypto.subtle.importKey('raw', identityRaw, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
  if (!await crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, identity, unhex(answer.signature), transcript))
    throw new Error('the signature over the transcript does not verify');
  const theirs = await crypto.subtle.importKey('raw', adapterPub, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const secret = new Uint8Array(await crypto.subtle.deriveBits({ name: 'ECDH', public: theirs }, pair.privateKey, 256));
  const c2a = new Direction(await directionKey(transcript, secret, 'c2a'), 'c2a');
  const a2c = new Direction(await directionKey(transcript, secret, 'a2c'), 'a2c');
  let id = 0;
  // One call at a time: sealed request out, sealed frames in until the answer with its id.
  const call = async (method, params) => {
    const myId = ++id;
    ws.send(await c2a.seal(enc.encode(JSON.stringify({ jsonrpc: '2.0', id: myId, method, params }))));
    for (;;) {
      while (!frames.length && closed === null) await within(30000, method, new Promise((r) => { wake = r; }));
      if (!frames.length) throw new Error('bridge closed (' + closed + ')');
      const m = JSON.parse(dec.decode(await a2c.open(frames.shift())));
      if (m.id === myId) return m;
    }
  };
  return { ws, call };
}
async function relayScope(p) {
  title('5. elsewhere: through the relay, held to one folder');
  const session = await relaySession(p);
  log('relay session open, the Adapter proved ' + p.fingerprint.slice(0, 23) + '…');
  const outcomes = [];
  for (const c of p.calls) {
    const m = await session.call(c.method, c.params);
    const outcome = m.error ? m.error.code + ' ' + m.error.message : 'ok';
    outcomes.push(outcome);
  }
  const allowed = outcomes.filter((o) => o === 'ok').length;
  log(p.calls.length + ' calls through the relay: ' + allowed + ' inside the folder answered, ' +
      (p.calls.length - allowed) + ' ways out refused');
  for (let i = 0; i < p.calls.length; i += Math.ceil(p.calls.length / 12))
    log('  ' + p.calls[i].method + ' ' + JSON.stringify(p.calls[i].params).slice(0, 90) + ' -> ' + outcomes[i]);
  session.ws.close();
  return { outcomes };
}

// ---- step 6: the update
async function update(p) {
  title('6. checking for an update and applying it');
  const checked = await rpc('update.check');
  log('update.check: ' + JSON.stringify(checked.result || checked.error));
  const applied = await rpc('update.apply', undefined, 120000).catch((e) => ({ timeout: String(e) }));
  log('update.apply: ' + JSON.stringify(applied));
  return { checked, applied };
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

const servers = [];
let context = null;
const pages = {};

async function start() {
  servers.push(await serve(opt['app-port']), await serve(opt['elsewhere-port']));
  const { chromium } = require('playwright-core');
  context = await chromium.launchPersistentContext(opt['profile-dir'], {
    executablePath: opt.chromium,
    headless: true,
    timeout: 60000,
    viewport: { width: 1000, height: 760 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  for (const [name, port] of [['app', opt['app-port']], ['elsewhere', opt['elsewhere-port']]]) {
    const page = await context.newPage();
    page.on('console', (m) => process.stderr.write(`[${name} console] ${m.text()}\n`));
    await page.goto(`http://127.0.0.1:${port}/`, { timeout: 30000 });
    pages[name] = page;
  }
  return {};
}

async function command(c) {
  if (c.cmd === 'start') return start();
  if (c.cmd === 'quit') {
    await context?.close().catch(() => {});
    for (const s of servers) s.close();
    return {};
  }
  const page = pages[c.page || 'app'];
  if (!page) throw new Error('the browser is not started');
  try {
    const result = await page.evaluate(([fn, args]) => window[fn](args), [c.cmd, c.args || {}]);
    return { result };
  } catch (e) {
    await page.evaluate((text) => window.log('FAILED: ' + text), String(e.message || e)).catch(() => {});
    throw e;
  } finally {
    if (c.shot) await page.screenshot({ path: path.join(opt.shots, c.shot), fullPage: true }).catch(() => {});
  }
}

const lines = createInterface({ input: process.stdin });
let chain = Promise.resolve();
lines.on('line', (line) => {
  chain = chain.then(async () => {
    let c;
    try {
      c = JSON.parse(line);
    } catch (e) {
      say({ reply: null, ok: false, error: 'not JSON' });
      return;
    }
    try {
      say({ reply: c.cmd, ok: true, ...(await command(c)) });
    } catch (e) {
      say({ reply: c.cmd, ok: false, error: String(e && e.stack ? e.stack : e) });
    }
    if (c.cmd === 'quit') process.exit(0);
  });
});
// The test went away: what it asked for is finished first, then the browser closes with this process.
lines.on('close', () => {
  chain = chain.then(async () => {
    await context?.close().catch(() => {});
    process.exit(0);
  });
});
