// Writes relay_vectors.json: known answers for the relay handshake transcript, the two direction keys and sealed
// frames, computed by a client half of the protocol written here on WebCrypto alone, apart from the Adapter's code.
// The unit tests hold the Adapter's implementation against this file. Run: node relay_vectors.mjs > relay_vectors.json
const subtle = globalThis.crypto.subtle;
const enc = new TextEncoder();
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
const b64u = (text) => new Uint8Array(Buffer.from(text, 'base64url'));

// Two fixed P-256 key pairs: the client's ephemeral key and the answering Adapter's ephemeral key.
const clientJwk = {kty: 'EC', crv: 'P-256', x: 'Wnz09-8q_Mnu4cXBFNfe83cjbM_LIYiuTdOQvNPGDkQ',
  y: 'mOoBoiXBE0wtE89vXohhkBcnZBDZ81bEVWvvtjjKM7E', d: '0S3OtcaGEChu7fb_1IxWvyn4aqu9kcmJCF6N5IgF6Jk'};
const adapterJwk = {kty: 'EC', crv: 'P-256', x: '37lxZ7mP_7oK30LEikDwuEItX7NWpv6hjfkbgh70HaE',
  y: 'dloyq31zPd92yq805ULzYbVC7BTMVGcXQOsAdOEWeCQ', d: '8Uc9nKNd506se0MoAyA3EZ_vaoSSv-COXG83WTkI4ag'};
const point = (jwk) => cat(new Uint8Array([4]), b64u(jwk.x), b64u(jwk.y));

async function sharedSecret() {
  const priv = await subtle.importKey('jwk', clientJwk, {name: 'ECDH', namedCurve: 'P-256'}, false, ['deriveBits']);
  const pub = await subtle.importKey('raw', point(adapterJwk), {name: 'ECDH', namedCurve: 'P-256'}, false, []);
  return new Uint8Array(await subtle.deriveBits({name: 'ECDH', public: pub}, priv, 256));
}

async function directionKey(transcript, secret, dir) {
  const ikm = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  const info = enc.encode('corvane-mesh-v1' + dir);
  return new Uint8Array(await subtle.deriveBits({name: 'HKDF', hash: 'SHA-256', salt: transcript, info}, ikm, 256));
}

async function seal(key, dir, sequence, plaintext) {
  const header = new Uint8Array(8);
  new DataView(header.buffer).setBigUint64(0, BigInt(sequence), false);
  const iv = cat(enc.encode(dir), new Uint8Array([0]), header);
  const aes = await subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']);
  const sealed = new Uint8Array(await subtle.encrypt({name: 'AES-GCM', iv, additionalData: header, tagLength: 128},
                                                     aes, plaintext));
  return cat(header, sealed);
}

const clientNonce = unhex('00112233445566778899aabbccddeeff');
const adapterNonce = unhex('f0e1d2c3b4a5968778695a4b3c2d1e0f');
const fingerprint = 'sha256:' + 'ab'.repeat(32);
const verifier = unhex('5a'.repeat(32));
const secret = await sharedSecret();

const cases = [];
for (const [sessionId, accountVerifier] of [['bridge-7f3a', new Uint8Array()], ['séance-✓', verifier]]) {
  const transcript = cat(enc.encode('corvane-mesh-v1'), point(clientJwk), clientNonce, point(adapterJwk), adapterNonce,
                         enc.encode(sessionId), enc.encode(fingerprint), accountVerifier);
  const c2a = await directionKey(transcript, secret, 'c2a');
  const a2c = await directionKey(transcript, secret, 'a2c');
  const frames = [];
  const plaintexts = ['', '{"jsonrpc":"2.0","id":1,"method":"fs.list","params":{"path":"/"}}', 'x'.repeat(1000)];
  for (const [dir, key] of [['c2a', c2a], ['a2c', a2c]]) {
    let sequence = 0;
    for (const text of plaintexts) {
      frames.push({direction: dir, sequence, plaintext: hex(enc.encode(text)),
                   frame: hex(await seal(key, dir, sequence, enc.encode(text)))});
      sequence += 1;
    }
  }
  // The last number a direction ever uses.
  frames.push({direction: 'c2a', sequence: '18446744073709551615', plaintext: hex(enc.encode('last')),
               frame: hex(await seal(c2a, 'c2a', 18446744073709551615n, enc.encode('last')))});
  cases.push({sessionId, fingerprint, accountVerifier: hex(accountVerifier), transcript: hex(transcript),
              c2a: hex(c2a), a2c: hex(a2c), frames});
}

console.log(JSON.stringify({
  clientEphemeralPub: hex(point(clientJwk)), clientNonce: hex(clientNonce),
  adapterEphemeralPub: hex(point(adapterJwk)), adapterNonce: hex(adapterNonce), sharedSecret: hex(secret), cases,
}, null, 1));
