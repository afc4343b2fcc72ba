// The client half of a relay session, written on WebCrypto alone as a browser would, apart from the Adapter's code:
// it joins a bridge of the relay as the waiting party, sends its ClientHello with the ticket it is given, checks the
// answering Adapter's identity against the pinned fingerprint and its signature over the transcript, agrees the
// direction keys, and then speaks sealed frames: JSON-RPC texts, or one tagged transfer.
//
// Driven over standard input and output, one JSON object a line. Commands (each answered by one line
// {"reply": cmd, "ok": bool, ...}; "error" says why when not ok):
//   {"cmd":"connect","url":U,"sessionId":S,"fingerprint":F,"ticket":{payload,signature},"verifier":hex?}
//        joins bridge U, runs the handshake; answered once the keys are agreed
//   {"cmd":"send","text":T,"padTo":N?}   seals T (with spaces before its last character up to N bytes) and sends it
//   {"cmd":"sendRaw","base64":B,"binary":bool}  sends bytes unsealed, as they are
//   {"cmd":"transfer","op":"write"|"mkdir"|...,"path":P,"file":F?,"chunk":N?}
//        the header, F's bytes in data frames of at most N bytes (262144 by default), the end of the stream, then
//        waits for the acknowledgement: answered with {"ack":{ok,error}, "bytes", "ms"}
//   {"cmd":"pings","count":N}            N sealed ping requests one after another: answered with the round trips
//                                        in microseconds ("rtts")
//   {"cmd":"close"}                      closes the bridge
// Many sessions at once, for load (each kept under its tag, apart from the single session above):
//   {"cmd":"connectMany","sessions":[{"tag":T, and connect's keys}...]}  runs every handshake at once: answered with
//                                        "connected" (the tags that made it) and "errors" ({tag: error})
//   {"cmd":"callMany","requests":[T...]} every tagged session sends the JSON-RPC texts one after another, each once
//                                        the answer to the one before came: answered with "answers" ({tag: [texts]},
//                                        notifications left out) and "errors" ({tag: error})
//   {"cmd":"closeMany"}                  closes every tagged session
// Events, unprompted: {"event":"text","text":T} for each opened frame of an rpc session, {"event":"closed",
// "code":C} when the bridge ends, {"event":"fault","error":E} when a frame fails to open (the bridge is then closed).
//
// Plain modes for the benchmark, one run each, the result printed as one line:
//   --sink=URL            joins bridge URL, counts the binary bytes it receives until a text "end" arrives, answers
//                         "got N" and prints {"bytes":N}
//   --source=URL --bytes=N --chunk=C   joins bridge URL, sends N bytes in binary frames of C bytes, then "end", waits
//                         for the sink's answer and prints {"bytes":N,"ms":T}
//   --pings=URL --count=N  a local JSON-RPC session at URL (the Adapter's /ws): N pings, prints {"rtts":[...]}
import { createRequire } from 'node:module';
import { open } from 'node:fs/promises';
import { createInterface } from 'node:readline';

const require = createRequire(import.meta.url);
const { WebSocket } = require('ws');
const subtle = globalThis.crypto.subtle;
const enc = new TextEncoder();
const dec = new TextDecoder('utf-8', { fatal: true });

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const say = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const kChunk = 262144;

// One direction: a key, its prefix and its next sequence number.
class Direction {
  constructor(key, name) {
    this.key = key;
    this.prefix = cat(enc.encode(name), new Uint8Array([0]));
    this.next = 0n;
  }
  header(sequence) {
    const h = new Uint8Array(8);
    new DataView(h.buffer).setBigUint64(0, sequence, false);
    return h;
  }
  async seal(plaintext) {
    const header = this.header(this.next);
    this.next += 1n;
    const sealed = await subtle.encrypt({ name: 'AES-GCM', iv: cat(this.prefix, header), additionalData: header,
                                          tagLength: 128 }, this.key, plaintext);
    return Buffer.concat([header, new Uint8Array(sealed)]);
  }
  async open(frame) {
    const bytes = new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength);
    if (bytes.length < 8) throw new Error('frame too short');
    const sequence = new DataView(bytes.buffer, bytes.byteOffset, 8).getBigUint64(0, false);
    if (sequence !== this.next) throw new Error(`frame out of sequence: expected ${this.next}, got ${sequence}`);
    const header = bytes.slice(0, 8);
    const plain = await subtle.decrypt({ name: 'AES-GCM', iv: cat(this.prefix, header), additionalData: header,
                                         tagLength: 128 }, this.key, bytes.slice(8));
    this.next += 1n;
    return new Uint8Array(plain);
  }
}

async function directionKey(transcript, secret, name) {
  const ikm = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: transcript,
                                         info: enc.encode('corvane-mesh-v1' + name) }, ikm, 256);
  return subtle.importKey('raw', bits, 'AES-GCM', false, ['encrypt', 'decrypt']);
}

// Messages in order, whatever their handlers await: each is handled after the one before it.
function serialised(handler) {
  let chain = Promise.resolve();
  return (...args) => { chain = chain.then(() => handler(...args)).catch(() => {}); };
}

let session = null;  // {ws, c2a, a2c, waiters: [], mode}

function openSocket(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { maxPayload: 64 * 1024 * 1024 });
    ws.once('open', () => {
      // A socket cut by the relay reports an error before its close: the close is what the session handles.
      ws.on('error', () => {});
      resolve(ws);
    });
    ws.once('error', reject);
  });
}

const tagged_sessions = new Map();  // tag -> session, for the commands of many sessions

async function onFrame(s, data, isBinary) {
  const ws = s.ws;
  if (!isBinary) return;
  let plain;
  try {
    plain = await s.a2c.open(data);
  } catch (e) {
    say({ event: 'fault', error: String(e.message || e) });
    ws.close();
    return;
  }
  if (s.transfer) {
    // A transfer's frames (the acknowledgement) may come before the sender has finished, or even started.
    s.inbox.push(plain);
    if (s.frameWaiter) {
      const w = s.frameWaiter;
      s.frameWaiter = null;
      w();
    }
    return;
  }
  const text = dec.decode(plain);
  if (s.answerWaiter) {
    let id;
    try { id = JSON.parse(text).id; } catch (e) { id = undefined; }
    if (id === s.answerWaiter.id) {
      const w = s.answerWaiter;
      s.answerWaiter = null;
      w.resolve(text);
    }
    return;
  }
  if (s.textWaiter && text.includes(`"id":${s.textWaiter.id}`)) {
    const w = s.textWaiter;
    s.textWaiter = null;
    w.resolve(text);
    return;
  }
  say({ event: 'text', text });
}

async function connect(c, tag) {
  const ws = await openSocket(c.url);
  const pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const clientPub = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
  const clientNonce = globalThis.crypto.getRandomValues(new Uint8Array(16));
  const purpose = JSON.parse(c.ticket.payload).purpose;
  const s = { ws, c2a: null, a2c: null, closed: null, transfer: purpose === 'transfer', inbox: [],
              frameWaiter: null, textWaiter: null };
  if (tag === undefined) session = s;
  else tagged_sessions.set(tag, s);
  // Frames that follow the answer at once wait for the keys, in order.
  let keysReady;
  const ready = new Promise((resolve) => { keysReady = resolve; });
  let helloFailed = null;
  // Frames and the end of the bridge are handled in the order they came: a close never overtakes a frame that is
  // still being opened.
  const inOrder = serialised(async (kind, data, isBinary) => {
    if (kind === 'message') {
      await ready;
      await onFrame(s, data, isBinary);
      return;
    }
    s.closed = data;
    if (s.answerWaiter) {
      const w = s.answerWaiter;
      s.answerWaiter = null;
      w.reject(new Error(`bridge closed (${data})`));
    }
    if (tag !== undefined) return;
    if (s.frameWaiter) {
      const w = s.frameWaiter;
      s.frameWaiter = null;
      w();
    }
    say({ event: 'closed', code: data });
  });
  ws.on('close', (code) => {
    if (helloFailed) {
      s.closed = code;
      helloFailed(new Error(`bridge closed during the handshake (${code})`));
      return;
    }
    inOrder('close', code);
  });
  const hello = new Promise((resolve, reject) => {
    helloFailed = reject;
    let first = true;
    ws.on('message', serialised(async (data, isBinary) => {
      if (first) {
        first = false;
        if (isBinary) reject(new Error('binary answer to the hello'));
        else resolve(data.toString('utf8'));
        return;
      }
      inOrder('message', data, isBinary);
    }));
  });
  ws.send(JSON.stringify({ clientEphemeralPub: hex(clientPub), clientNonce: hex(clientNonce),
                           clientTicket: c.ticket }));
  const answer = JSON.parse(await hello);
  helloFailed = null;

  // The Adapter must be the one the ticket was pinned to.
  const identityRaw = unhex(answer.identityPubRaw);
  const digest = 'sha256:' + hex(new Uint8Array(await subtle.digest('SHA-256', identityRaw)));
  if (digest !== c.fingerprint) throw new Error('identity does not match the pinned fingerprint');
  const adapterPub = unhex(answer.adapterEphemeralPub);
  const transcript = cat(enc.encode('corvane-mesh-v1'), clientPub, clientNonce, adapterPub, unhex(answer.adapterNonce),
                         enc.encode(c.sessionId), enc.encode(c.fingerprint), c.verifier ? unhex(c.verifier)
                                                                                        : new Uint8Array());
  const identity = await subtle.importKey('raw', identityRaw, { name: 'ECDSA', namedCurve: 'P-256' }, false,
                                          ['verify']);
  const signed = await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, identity, unhex(answer.signature),
                                     transcript);
  if (!signed) throw new Error('the signature over the transcript does not verify');
  const theirs = await subtle.importKey('raw', adapterPub, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const secret = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: theirs }, pair.privateKey, 256));
  s.c2a = new Direction(await directionKey(transcript, secret, 'c2a'), 'c2a');
  s.a2c = new Direction(await directionKey(transcript, secret, 'a2c'), 'a2c');

  keysReady();
  return {};
}

function padded(text, size) {
  if (!size || size <= text.length) return text;
  return text.slice(0, -1) + ' '.repeat(size - Buffer.byteLength(text)) + text.slice(-1);
}

// Sends with room for a few frames in flight, so that a large file streams without piling up in memory.
async function sendFrame(s, frame) {
  while (s.ws.bufferedAmount > 8 * 1024 * 1024 && s.closed === null) await new Promise((r) => setTimeout(r, 1));
  if (s.closed !== null) return;  // what comes back (or not) says what became of it
  s.ws.send(frame, { binary: true });
}

const tagged = (tag, payload) => cat(new Uint8Array([tag]), payload);

async function transfer(c) {
  const s = session;
  const started = performance.now();
  // An answer that has come already, or a bridge that has gone, ends the sending: the receiver has decided.
  const decided = () => s.inbox.length > 0 || s.closed !== null;
  await sendFrame(s, await s.c2a.seal(tagged(1, enc.encode(JSON.stringify({ op: c.op, path: c.path })))));
  let bytes = 0;
  if (c.file) {
    const chunk = c.chunk || kChunk;
    const fh = await open(c.file, 'r');
    try {
      while (!decided()) {
        const buf = new Uint8Array(chunk + 1);
        const { bytesRead } = await fh.read(buf, 1, chunk, null);
        if (bytesRead === 0) break;
        buf[0] = 2;
        bytes += bytesRead;
        await sendFrame(s, await s.c2a.seal(buf.subarray(0, bytesRead + 1)));
      }
    } finally {
      await fh.close();
    }
  }
  if (!decided()) await sendFrame(s, await s.c2a.seal(new Uint8Array([3])));
  while (s.inbox.length === 0 && s.closed === null) await new Promise((resolve) => { s.frameWaiter = resolve; });
  if (s.inbox.length === 0) throw new Error(`bridge closed (${s.closed}) before an acknowledgement`);
  const frame = s.inbox.shift();
  if (frame[0] !== 4) throw new Error(`expected an ack frame, got tag ${frame[0]}`);
  return { ack: JSON.parse(dec.decode(frame.subarray(1))), bytes, ms: performance.now() - started,
           maxRssKb: process.resourceUsage().maxRSS };
}

async function pings(c) {
  const s = session;
  const rtts = [];
  for (let i = 0; i < c.count; i++) {
    const id = 1000000 + i;
    const answered = new Promise((resolve) => { s.textWaiter = { id, resolve }; });
    const t0 = process.hrtime.bigint();
    await sendFrame(s, await s.c2a.seal(enc.encode(`{"jsonrpc":"2.0","id":${id},"method":"ping"}`)));
    await answered;
    rtts.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  return { rtts };
}

async function connectMany(c) {
  const connected = [];
  const errors = {};
  await Promise.all(c.sessions.map(async (one) => {
    try {
      await connect(one, one.tag);
      connected.push(one.tag);
    } catch (e) {
      errors[one.tag] = String(e.message || e);
    }
  }));
  return { connected, errors };
}

async function callMany(c) {
  const answers = {};
  const errors = {};
  await Promise.all([...tagged_sessions].map(async ([tag, s]) => {
    answers[tag] = [];
    try {
      for (const text of c.requests) {
        if (s.closed !== null) throw new Error(`bridge closed (${s.closed})`);
        const id = JSON.parse(text).id;
        const answered = new Promise((resolve, reject) => { s.answerWaiter = { id, resolve, reject }; });
        await sendFrame(s, await s.c2a.seal(enc.encode(text)));
        answers[tag].push(await answered);
      }
    } catch (e) {
      s.answerWaiter = null;
      errors[tag] = String(e.message || e);
    }
  }));
  return { answers, errors };
}

async function command(c) {
  switch (c.cmd) {
    case 'connect': return connect(c);
    case 'send': {
      const text = padded(c.text, c.padTo);
      await sendFrame(session, await session.c2a.seal(enc.encode(text)));
      return { bytes: Buffer.byteLength(text) };
    }
    case 'sendRaw':
      session.ws.send(Buffer.from(c.base64, 'base64'), { binary: !!c.binary });
      return {};
    case 'transfer': return transfer(c);
    case 'pings': return pings(c);
    case 'close':
      session.ws.close();
      return {};
    case 'connectMany': return connectMany(c);
    case 'callMany': return callMany(c);
    case 'closeMany':
      for (const s of tagged_sessions.values()) s.ws.close();
      tagged_sessions.clear();
      return {};
    default: throw new Error(`unknown command ${c.cmd}`);
  }
}

const args = Object.fromEntries(process.argv.slice(2).map((a) => {
  const m = /^--([A-Za-z]+)=(.*)$/.exec(a);
  return m ? [m[1], m[2]] : [a, ''];
}));

if (args.sink) {
  const ws = await openSocket(args.sink);
  let bytes = 0;
  ws.on('message', (data, isBinary) => {
    if (isBinary) { bytes += data.length; return; }
    ws.send(`got ${bytes}`);
    say({ bytes, maxRssKb: process.resourceUsage().maxRSS });
    ws.close();
  });
  ws.on('close', () => process.exit(0));
} else if (args.source) {
  const ws = await openSocket(args.source);
  const total = Number(args.bytes);
  const chunk = Number(args.chunk || kChunk);
  const s = { ws, closed: null };
  ws.on('close', (code) => { s.closed = code; });
  const done = new Promise((resolve) => ws.once('message', (data) => resolve(data.toString())));
  const started = performance.now();
  const block = Buffer.alloc(chunk, 0x5a);
  for (let sent = 0; sent < total; sent += chunk) await sendFrame(s, block.subarray(0, Math.min(chunk, total - sent)));
  ws.send('end');
  const answer = await done;
  say({ bytes: total, ms: performance.now() - started, answer, maxRssKb: process.resourceUsage().maxRSS });
  ws.close();
  process.exit(0);
} else if (args.pings) {
  const ws = await openSocket(args.pings);
  const count = Number(args.count);
  const messages = [];
  let waiter = null;
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.id === undefined) return;  // notifications
    if (waiter) { const w = waiter; waiter = null; w(m); } else messages.push(m);
  });
  const rtts = [];
  for (let i = 0; i < count; i++) {
    const answered = new Promise((resolve) => { waiter = resolve; });
    const t0 = process.hrtime.bigint();
    ws.send(`{"jsonrpc":"2.0","id":${i + 1},"method":"ping"}`);
    await answered;
    rtts.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  say({ rtts });
  ws.close();
  process.exit(0);
} else {
  const lines = createInterface({ input: process.stdin });
  // One command at a time, in the order given: frames are sealed and sent in that order.
  lines.on('line', serialised(async (line) => {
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
      say({ reply: c.cmd, ok: false, error: String(e.message || e) });
    }
  }));
  lines.on('close', () => process.exit(0));
}
