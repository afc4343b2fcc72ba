// A relay for tests, faithful to what the Adapter relies on:
//   GET /tunnel?ticket=T      a tunnel; T is a relay ticket ({payload, signature}) whose payload names the Adapter
//                             (adapterFingerprint). Tunnels are kept by that fingerprint.
//   GET /bridge/ID?ticket=T   one side of bridge ID. The first two sockets of an ID are paired; frames go from each
//                             to the other unchanged (text stays text, binary stays binary) and in order; frames
//                             sent before the pairing wait for it. When one side goes, the other is closed. A side
//                             that has waited longer than the pairing deadline for its partner is closed.
// Control (plain HTTP on the same port, for the test):
//   GET  /control/state                       what happened, as JSON
//   POST /control/announce {fingerprint, sessionId, ticket} or {fingerprint, raw}
//                                              a bridge_waiting frame (or any raw text) to that Adapter's tunnels
//   POST /control/drop {fingerprint}           cuts that Adapter's tunnels
//   POST /control/flood {fingerprint, raw, count}
//                                              `count` copies of the text `raw` to that Adapter's tunnels at once
//   POST /control/party {sessionId, send: [{binary, base64} or {zeros: N}], close}
//                                              the waiting party: a client socket on bridge ID that sends the given
//                                              frames at once ({zeros: N}: the text "[0,0,…,0]" of N zeros) and
//                                              records what it receives
//   POST /control/switches {...}               changes the switches below
// Misbehaviour switches (also --name=value arguments): noHello (tunnels are accepted over TCP and never answered),
// duplicate (every announcement is sent twice), halfOpen (a tunnel, once open, is never read again: no pongs),
// lateBridgeMs (a bridge's upgrade is answered that late), pairDeadlineMs (default 10000).
// With --tlsKey=PATH --tlsCert=PATH it serves wss:// (and its control routes over HTTPS). With --host=ADDRESS it
// listens there instead of on 127.0.0.1 (0.0.0.0: also for an Adapter across a test's virtual cable).
// Usage: node test_relay.cjs --port=N [--host=ADDRESS] [switches]

'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocket, WebSocketServer } = require('ws');

const switches = { noHello: false, duplicate: false, halfOpen: false, lateBridgeMs: 0, pairDeadlineMs: 10000 };
let port = 0;
let host = '127.0.0.1';
const tls = {};
for (const arg of process.argv.slice(2)) {
  const m = /^--([A-Za-z]+)(?:=(.*))?$/.exec(arg);
  if (!m) continue;
  if (m[1] === 'port') port = Number(m[2]);
  else if (m[1] === 'host') host = m[2];
  else if (m[1] === 'tlsKey') tls.key = fs.readFileSync(m[2]);
  else if (m[1] === 'tlsCert') tls.cert = fs.readFileSync(m[2]);
  else if (m[1] in switches) switches[m[1]] = typeof switches[m[1]] === 'number' ? Number(m[2]) : m[2] !== 'false';
}

const state = {
  tcpConnects: 0,
  tunnelUpgrades: 0,
  tunnelOpens: 0,
  tunnelCloses: 0,
  refusedTunnels: 0,
  tunnelTickets: [],
  bridges: {},
  parties: {},
};
const tunnels = new Map();  // fingerprint -> Set of sockets
const waiting = new Map();  // bridge id -> {ws, queue, timer}

function fingerprintOf(ticket) {
  try {
    const envelope = JSON.parse(ticket);
    const payload = JSON.parse(envelope.payload);
    return typeof payload.adapterFingerprint === 'string' ? payload.adapterFingerprint : null;
  } catch (e) {
    return null;
  }
}

function bridgeRecord(id) {
  if (!state.bridges[id]) state.bridges[id] = { sockets: 0, paired: false, closes: 0, deadlineCloses: 0, tickets: [] };
  return state.bridges[id];
}

const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });

function openTunnel(ws, fingerprint) {
  state.tunnelOpens++;
  if (!tunnels.has(fingerprint)) tunnels.set(fingerprint, new Set());
  tunnels.get(fingerprint).add(ws);
  ws.on('close', () => {
    state.tunnelCloses++;
    tunnels.get(fingerprint).delete(ws);
  });
  ws.on('error', () => {});
  if (switches.halfOpen) ws._socket.pause();
}

function joinBridge(ws, id) {
  const rec = bridgeRecord(id);
  rec.sockets++;
  ws.on('error', () => {});
  const pending = waiting.get(id);
  if (!pending) {
    const entry = { ws, queue: [], timer: null };
    entry.timer = setTimeout(() => {
      if (waiting.get(id) === entry) {
        waiting.delete(id);
        rec.deadlineCloses++;
        ws.close(4008, 'no partner in time');
      }
    }, switches.pairDeadlineMs);
    ws.on('message', (data, isBinary) => entry.queue.push([data, isBinary]));
    ws.on('close', () => {
      rec.closes++;
      if (waiting.get(id) === entry) {
        clearTimeout(entry.timer);
        waiting.delete(id);
      }
    });
    waiting.set(id, entry);
    return;
  }
  waiting.delete(id);
  clearTimeout(pending.timer);
  rec.paired = true;
  const a = pending.ws;
  const b = ws;
  a.removeAllListeners('message');
  a.removeAllListeners('close');
  a.on('error', () => {});
  for (const [data, isBinary] of pending.queue) b.send(data, { binary: isBinary });
  a.on('message', (data, isBinary) => b.send(data, { binary: isBinary }));
  b.on('message', (data, isBinary) => a.send(data, { binary: isBinary }));
  a.on('close', () => { rec.closes++; b.close(); });
  b.on('close', () => { rec.closes++; a.close(); });
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}'));
      } catch (e) {
        resolve({});
      }
    });
  });
}

function announce(fingerprint, text) {
  const set = tunnels.get(fingerprint) || new Set();
  let sent = 0;
  for (const ws of set) {
    ws.send(text);
    if (switches.duplicate) ws.send(text);
    sent++;
  }
  return sent;
}

function startParty(id, frames, closeAfter) {
  const party = { received: [], closed: false, opened: false };
  state.parties[id] = party;
  const scheme = tls.key ? 'wss' : 'ws';
  const ws = new WebSocket(`${scheme}://127.0.0.1:${port}/bridge/${id}?ticket=party`, { rejectUnauthorized: false });
  ws.on('open', () => {
    party.opened = true;
    for (const f of frames) {
      if (f.zeros !== undefined) ws.send('[' + '0,'.repeat(Math.max(f.zeros - 1, 0)) + '0]', { binary: false });
      else ws.send(Buffer.from(f.base64, 'base64'), { binary: !!f.binary });
    }
    if (closeAfter) ws.close();
  });
  ws.on('message', (data, isBinary) => party.received.push({ binary: isBinary, base64: Buffer.from(data).toString('base64') }));
  ws.on('close', () => { party.closed = true; });
  ws.on('error', () => { party.closed = true; });
}

async function control(req, res) {
  const url = new URL(req.url, 'http://relay');
  if (req.method === 'GET' && url.pathname === '/control/state') {
    const open = {};
    for (const [fp, set] of tunnels) open[fp] = set.size;
    return sendJson(res, 200, { ...state, openTunnels: open, switches });
  }
  if (req.method === 'POST' && url.pathname.startsWith('/control/')) {
    const body = await readBody(req);
    switch (url.pathname) {
      case '/control/announce': {
        const text = body.raw !== undefined ? body.raw
          : JSON.stringify({ type: 'bridge_waiting', sessionId: body.sessionId, ticket: body.ticket });
        return sendJson(res, 200, { sent: announce(body.fingerprint, text) });
      }
      case '/control/flood': {
        let sent = 0;
        for (const ws of tunnels.get(body.fingerprint) || []) {
          for (let i = 0; i < body.count; i++) ws.send(body.raw);
          sent += body.count;
        }
        return sendJson(res, 200, { sent });
      }
      case '/control/drop': {
        let dropped = 0;
        for (const ws of tunnels.get(body.fingerprint) || []) {
          ws.terminate();
          dropped++;
        }
        return sendJson(res, 200, { dropped });
      }
      case '/control/party':
        startParty(body.sessionId, body.send || [], !!body.close);
        return sendJson(res, 200, { ok: true });
      case '/control/switches':
        for (const k of Object.keys(body)) if (k in switches) switches[k] = body[k];
        return sendJson(res, 200, switches);
    }
  }
  res.writeHead(404, { 'content-length': 0 });
  res.end();
}

const server = tls.key ? https.createServer(tls, control) : http.createServer(control);

server.on('connection', () => { state.tcpConnects++; });

server.on('upgrade', (req, socket, head) => {
  socket.on('error', () => {});
  const url = new URL(req.url, 'http://relay');
  const ticket = url.searchParams.get('ticket') || '';
  if (url.pathname === '/tunnel') {
    state.tunnelUpgrades++;
    state.tunnelTickets.push(ticket);
    if (switches.noHello) return;  // the socket stays open, unanswered
    const fingerprint = fingerprintOf(ticket);
    if (!fingerprint) {
      state.refusedTunnels++;
      socket.end('HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => openTunnel(ws, fingerprint));
    return;
  }
  const m = /^\/bridge\/([^/]+)$/.exec(url.pathname);
  if (m) {
    const id = decodeURIComponent(m[1]);
    bridgeRecord(id).tickets.push(ticket);
    const go = () => wss.handleUpgrade(req, socket, head, (ws) => joinBridge(ws, id));
    if (switches.lateBridgeMs > 0 && ticket !== 'party') setTimeout(go, switches.lateBridgeMs);
    else go();
    return;
  }
  socket.end('HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n');
});

server.listen(port, host, () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
