// A web service for tests: only what the Adapter asks of it when it sends through the relay.
//   POST /api/adapters/TARGET/delegated-session/SOURCE  {payload, signature}
//        The payload must be the exact request text naming SOURCE and TARGET, with a timestamp within 5 minutes; the
//        signature the lowercase hex of its DER ECDSA P-256 SHA-256 signature by SOURCE's registered key. The answer
//        is {sessionId, ticket}: a fresh bridge session on the test relay and a client ticket ("transfer") signed
//        with the relay-ticket key; the bridge is announced to TARGET's tunnel with an adapter ticket.
// Control (plain HTTP on the same port, for the test):
//   GET  /control/state                        what happened, as JSON (requests, switches, fakeFingerprint)
//   POST /control/register {raw}                a source Adapter's raw public key (hex of the 65-byte point)
//   POST /control/switches {...}                changes the switches below
// Switches: reject (a status, e.g. 403, answered with rejectBody as plain text), malformed (a 200 answer that is no
// grant), huge (a 200 answer of 100 kB), silent (the request is read and never answered), noAnnounce (the grant is
// made but no Adapter is told), answerAs (the ticket and the announcement name this fingerprint instead of TARGET),
// fakeHello ("silent": a party of ours takes the Adapter's side of the bridge and says nothing; "der72": it answers
// with a hello whose identity is its own key, fakeFingerprint, and whose signature is in the 72-byte DER form).
// Usage: node test_web.cjs --port=N --relay=http://127.0.0.1:R --seed=HEX [--tlsKey=PATH --tlsCert=PATH]

'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocket } = require('ws');

let port = 0;
let relay = '';
let seedHex = '';
const tls = {};
for (const arg of process.argv.slice(2)) {
  const m = /^--([A-Za-z]+)(?:=(.*))?$/.exec(arg);
  if (!m) continue;
  if (m[1] === 'port') port = Number(m[2]);
  else if (m[1] === 'relay') relay = m[2];
  else if (m[1] === 'seed') seedHex = m[2];
  else if (m[1] === 'tlsKey') tls.key = fs.readFileSync(m[2]);
  else if (m[1] === 'tlsCert') tls.cert = fs.readFileSync(m[2]);
}

const switches = {
  reject: 0, rejectBody: '', malformed: false, huge: false, silent: false, noAnnounce: false, answerAs: '',
  fakeHello: '',
};
const sources = new Map();  // fingerprint -> public KeyObject
const state = { requests: [], grants: 0, fakeHellos: 0 };
const held = [];  // responses of the silent switch, kept so they are never collected
let counter = 0;

const ticketKey = crypto.createPrivateKey({
  key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seedHex, 'hex')]),
  format: 'der',
  type: 'pkcs8',
});

function rawOf(publicKey) {
  const jwk = publicKey.export({ format: 'jwk' });
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
}
function fingerprintOfRaw(raw) {
  return 'sha256:' + crypto.createHash('sha256').update(raw).digest('hex');
}
function keyOfRaw(raw) {
  return crypto.createPublicKey({
    key: {
      kty: 'EC', crv: 'P-256', x: raw.subarray(1, 33).toString('base64url'), y: raw.subarray(33).toString('base64url'),
    },
    format: 'jwk',
  });
}

const fake = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
const fakeRaw = rawOf(fake.publicKey);
const fakeFingerprint = fingerprintOfRaw(fakeRaw);

function ticket(sessionId, fingerprint, role) {
  const now = Math.floor(Date.now() / 1000);
  const payload = JSON.stringify({
    sessionId, accountId: 1, adapterFingerprint: fingerprint, role, purpose: 'transfer', issuedAt: now,
    expiresAt: now + 300, permissions: { executeMove: true },
  });
  return { payload, signature: crypto.sign(null, Buffer.from(payload), ticketKey).toString('hex') };
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}
function sendText(res, status, text) {
  res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function readRaw(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function post(url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', headers: { 'content-type': 'application/json' } }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

// Our own party on the Adapter's side of the bridge.
function fakeAdapter(sessionId) {
  const ws = new WebSocket(`${relay.replace(/^http/, 'ws')}/bridge/${sessionId}?ticket=fake`);
  ws.on('error', () => {});
  ws.on('message', () => {
    state.fakeHellos++;
    if (switches.fakeHello !== 'der72') return;
    const eph = rawOf(crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey);
    const half = () => Buffer.concat([Buffer.from([0]), crypto.randomBytes(32)]);
    // SEQUENCE { INTEGER r, INTEGER s }, each with a leading zero: 72 bytes.
    const der = Buffer.concat([Buffer.from([0x30, 0x46, 0x02, 0x21]), half(), Buffer.from([0x02, 0x21]), half()]);
    ws.send(JSON.stringify({
      adapterEphemeralPub: eph.toString('hex'), adapterNonce: crypto.randomBytes(16).toString('hex'),
      identityPubRaw: fakeRaw.toString('hex'), signature: der.toString('hex'),
    }));
  });
}

async function delegated(req, res, target, source) {
  const text = await readRaw(req);
  const record = { target, source, contentType: req.headers['content-type'] || '', body: text, verdict: '' };
  state.requests.push(record);
  if (switches.silent) {
    held.push(res);
    return;
  }
  if (switches.reject) return sendText(res, switches.reject, switches.rejectBody);
  let body;
  let claims;
  try {
    body = JSON.parse(text);
    claims = JSON.parse(body.payload);
  } catch (e) {
    record.verdict = 'unreadable';
    return sendText(res, 400, 'unreadable request');
  }
  const key = sources.get(source);
  const now = Math.floor(Date.now() / 1000);
  const expected = `{"sourceFingerprint":"${source}","targetFingerprint":"${target}","timestamp":${claims.timestamp}}`;
  let signed = false;
  try {
    signed = !!key && crypto.verify('sha256', Buffer.from(body.payload), { key, dsaEncoding: 'der' },
      Buffer.from(body.signature, 'hex'));
  } catch (e) {
    signed = false;
  }
  if (!signed || body.payload !== expected || !/^[0-9a-f]+$/.test(body.signature) ||
      Math.abs(claims.timestamp - now) > 300) {
    record.verdict = 'refused';
    return sendText(res, 401, 'request not signed by the registered source key');
  }
  record.verdict = 'granted';
  if (switches.malformed) return sendText(res, 200, '{"sessionId":"x"}');
  if (switches.huge) return sendText(res, 200, JSON.stringify({ padding: 'p'.repeat(100000) }));
  const sessionId = `dg-${++counter}-${crypto.randomBytes(4).toString('hex')}`;
  const answering = switches.fakeHello ? fakeFingerprint : (switches.answerAs || target);
  if (switches.fakeHello) fakeAdapter(sessionId);
  else if (!switches.noAnnounce) {
    await post(`${relay}/control/announce`, {
      fingerprint: answering, sessionId, ticket: JSON.stringify(ticket(sessionId, answering, 'adapter')),
    });
  }
  state.grants++;
  return sendJson(res, 200, { sessionId, ticket: ticket(sessionId, answering, 'client') });
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://web');
  const m = /^\/api\/adapters\/([^/]+)\/delegated-session\/([^/]+)$/.exec(url.pathname);
  if (req.method === 'POST' && m) return delegated(req, res, decodeURIComponent(m[1]), decodeURIComponent(m[2]));
  if (req.method === 'GET' && url.pathname === '/control/state') {
    return sendJson(res, 200, { ...state, switches, fakeFingerprint });
  }
  if (req.method === 'POST' && url.pathname === '/control/register') {
    const body = JSON.parse((await readRaw(req)) || '{}');
    const raw = Buffer.from(body.raw, 'hex');
    sources.set(fingerprintOfRaw(raw), keyOfRaw(raw));
    return sendJson(res, 200, { fingerprint: fingerprintOfRaw(raw) });
  }
  if (req.method === 'POST' && url.pathname === '/control/switches') {
    const body = JSON.parse((await readRaw(req)) || '{}');
    for (const k of Object.keys(body)) if (k in switches) switches[k] = body[k];
    return sendJson(res, 200, switches);
  }
  res.writeHead(404, { 'content-length': 0 });
  res.end();
}

const server = tls.key ? https.createServer(tls, handle) : http.createServer(handle);
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
