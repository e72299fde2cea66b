// The cloud service double: one HTTPS server on 127.0.0.1 speaking HTTP/2 and HTTP/1.1
// (ALPN), or plain HTTP/1.1 when asked, with an in-memory tree of folders and files and
// share links. It is driven by the test process over stdin/stdout, one JSON object a line:
// each command {"id", "op", ...} gets one answer {"id", "ok", ...}. The first line it writes
// is {"port"}. See cloud_service.hpp for the commands. Only Node's own modules are used.
import http from 'node:http';
import http2 from 'node:http2';
import readline from 'node:readline';
import { portalRoutes } from './portals.mjs';
import { brandingRoutes } from './branding.mjs';

const root = process.env.KAVRI_CS_ROOT || '/storage';
const plain = process.env.KAVRI_CS_PLAIN === '1';
let token = process.env.KAVRI_CS_TOKEN || 'test-token';
let recordLimit = Number(process.env.KAVRI_CS_RECORD_LIMIT || 1048576);
// Benchmarks: file and part bodies are counted, not kept; such files read back as zeros.
const sink = process.env.KAVRI_CS_SINK === '1';
const kKeep = 1 << 20;

// ---- state ---------------------------------------------------------------------------
const tree = new Map();  // path ("" is the root) -> {dir, data, mtime}
tree.set('', { dir: true, data: null, mtime: 0 });
const shares = [];       // {token, url, path, isDir, hasPassword, password, downloads, createdAt, revoked, name, message, maxDownloads, expiresAt}
let scripts = [];        // {method, path, prefix, query, times, reply}
let records = [];
let nextShare = 1;
let status = null;       // a scripted /status body, else one from the tree
const uploads = new Map(); // uploadId -> {path, size, partSize, partCount, parts: Map(n -> Buffer)}
let nextUpload = 1;
let partSizeOverride = null; // a part size the double answers with instead of its own choice
let traffic = { ingress: 0, egress: 0 };

const now = () => Math.floor(Date.now() / 1000);
const parentOf = (p) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
const baseName = (p) => p.slice(p.lastIndexOf('/') + 1);
const clean = (p) => String(p ?? '').split('/').filter((s) => s.length > 0).join('/');

function ensureFolders(p) {
  const parts = clean(p).split('/').filter(Boolean);
  let cur = '';
  for (const part of parts) {
    cur = cur ? `${cur}/${part}` : part;
    const n = tree.get(cur);
    if (n && !n.dir) return false;
    if (!n) tree.set(cur, { dir: true, data: null, mtime: now() });
  }
  return true;
}
function putFile(p, data, vsize = 0) {
  p = clean(p);
  if (!ensureFolders(parentOf(p))) return false;
  const n = tree.get(p);
  if (n && n.dir) return false;
  tree.set(p, { dir: false, data, vsize, mtime: now() });
  return true;
}
function below(p) {
  const pre = p ? `${p}/` : '';
  return [...tree.keys()].filter((k) => k !== p && k.startsWith(pre) && (p !== '' || k !== ''));
}
function removeTree(p) {
  for (const k of below(p)) tree.delete(k);
  tree.delete(p);
}
const sizeOf = (n) => (n.data ? n.data.length : n.vsize);
function usage() {
  let bytes = 0, objects = 0;
  for (const [k, n] of tree) if (k !== '' && !n.dir) { bytes += sizeOf(n); objects += 1; }
  return { bytes, objects };
}

// A ZIP archive of the folder's files, stored without compression.
const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[i] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function zipOf(p) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const k of below(p).sort()) {
    const n = tree.get(k);
    if (n.dir) continue;
    const name = Buffer.from(p ? k.slice(p.length + 1) : k, 'utf8');
    const crc = crc32(n.data);
    const lh = Buffer.alloc(30);
    lh.writeUInt32LE(0x04034b50, 0); lh.writeUInt16LE(20, 4); lh.writeUInt16LE(0x0800, 6); lh.writeUInt16LE(0, 8);
    lh.writeUInt32LE(crc, 14); lh.writeUInt32LE(n.data.length, 18); lh.writeUInt32LE(n.data.length, 22); lh.writeUInt16LE(name.length, 26);
    const ch = Buffer.alloc(46);
    ch.writeUInt32LE(0x02014b50, 0); ch.writeUInt16LE(20, 4); ch.writeUInt16LE(20, 6); ch.writeUInt16LE(0x0800, 8);
    ch.writeUInt32LE(crc, 16); ch.writeUInt32LE(n.data.length, 20); ch.writeUInt32LE(n.data.length, 24); ch.writeUInt16LE(name.length, 28);
    ch.writeUInt32LE(offset, 42);
    locals.push(lh, name, n.data);
    centrals.push(ch, name);
    offset += lh.length + name.length + n.data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(centrals.length / 2, 8); end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

// ---- replies ---------------------------------------------------------------------------
function json(status, value, headers = {}) {
  return { status, headers: { 'content-type': 'application/json', ...headers }, body: Buffer.from(JSON.stringify(value)) };
}
const err = (status, message, extra = {}) => json(status, { error: message, ...extra });
const portals = portalRoutes({ tree, clean, ensureFolders, putFile, json, err });
const branding = brandingRoutes({ json, err });

function service(req, url, body, bodySize) {
  const path = url.pathname.slice(root.length);
  const q = url.searchParams;
  const m = req.method;
  let parsed = null;
  if (body.length && (req.headers['content-type'] || '').startsWith('application/json')) {
    try { parsed = JSON.parse(body.toString('utf8')); } catch { return err(400, 'bad json'); }
  }
  if (path === '/list' && m === 'GET') {
    const p = clean(q.get('path'));
    const n = tree.get(p);
    if (!n || !n.dir) return err(404, 'not found');
    const entries = below(p).filter((k) => parentOf(k) === p).map((k) => {
      const c = tree.get(k);
      return { name: baseName(k), size: c.dir ? 0 : sizeOf(c), isDir: c.dir, modified: c.mtime };
    });
    return json(200, { entries });
  }
  if (path === '/mkdir' && m === 'POST') {
    const p = clean(parsed?.path);
    if (!p) return err(400, 'no path');
    const n = tree.get(p);
    if (n && !n.dir) return err(409, 'exists');
    if (!ensureFolders(p)) return err(409, 'a file is in the way');
    return json(200, {});
  }
  if (path === '/file' && m === 'DELETE') {
    const p = clean(q.get('path'));
    const n = tree.get(p);
    if (!p || !n) return err(404, 'not found');
    if (n.dir !== (q.get('dir') === '1')) return err(400, n.dir ? 'a folder' : 'not a folder');
    removeTree(p);
    return json(200, {});
  }
  if (path === '/file' && m === 'GET') {
    const n = tree.get(clean(q.get('path')));
    if (!n || n.dir) return err(404, 'not found');
    traffic.egress += sizeOf(n);
    if (!n.data) return { status: 200, headers: { 'content-type': 'application/octet-stream' }, body: Buffer.alloc(0), zeros: n.vsize };
    return { status: 200, headers: { 'content-type': 'application/octet-stream' }, body: n.data };
  }
  if (path === '/file' && m === 'PUT' && req.headers['x-kavri-size'] !== String(bodySize)) {
    return err(400, 'x-kavri-size does not match the body');
  }
  if (path === '/file' && m === 'PUT') {
    const p = clean(q.get('path'));
    if (!p || !putFile(p, sink ? null : body, bodySize)) return err(409, 'cannot store there');
    traffic.ingress += bodySize;
    return json(200, {});
  }
  if ((path === '/move' || path === '/copy' || path === '/rename') && m === 'POST') {
    const from = clean(parsed?.from), to = clean(parsed?.to);
    const n = tree.get(from);
    if (!from || !n) return err(404, 'not found');
    if (!to) return err(400, 'no target');
    if (tree.has(to) && !(path !== '/rename' && parsed?.overwrite)) return err(409, 'exists');
    if (to === from || to.startsWith(`${from}/`)) return err(409, 'into itself');
    if (tree.has(to)) removeTree(to);
    const moved = [from, ...below(from)];
    let bytes = 0, count = 0;
    if (!ensureFolders(parentOf(to))) return err(409, 'a file is in the way');
    for (const k of moved) {
      const c = tree.get(k);
      const nk = to + k.slice(from.length);
      tree.set(nk, { dir: c.dir, data: c.data, vsize: c.vsize, mtime: c.mtime });
      if (!c.dir) { bytes += sizeOf(c); count += 1; }
    }
    if (path !== '/copy') for (const k of moved) if (!k.startsWith(`${to}/`) && k !== to) tree.delete(k);
    return path === '/rename' ? json(200, {}) : json(200, { count, bytes });
  }
  if (path === '/status' && m === 'GET') {
    if (status) return json(200, status);
    const d = new Date();
    return json(200, {
      plan: 'free',
      limits: { storageBytes: 5368709120, ingressBytes: 0, egressBytes: 0 },
      usage: usage(),
      traffic: { month: `${d.getUTCFullYear()}-${String(d.getUTCMonth() + 1).padStart(2, '0')}`, ...traffic },
    });
  }
  if (path === '/upload/init' && m === 'POST') {
    const p = clean(parsed?.path);
    const size = parsed?.size;
    if (!p || !Number.isSafeInteger(size) || size < 0) return err(400, 'bad init');
    let partSize = partSizeOverride ?? Math.min(parsed.maxPartSize ?? 16777216, 16777216);
    partSize = Math.max(partSize, 1);
    const partCount = Math.max(1, Math.ceil(size / partSize));
    const id = `up${nextUpload++}`;
    uploads.set(id, { path: p, size, partSize, partCount, parts: new Map() });
    return json(200, { uploadId: id, partSize, partCount });
  }
  if (path === '/upload/status' && m === 'GET') {
    const u = uploads.get(q.get('id'));
    if (!u) return err(404, 'no such upload');
    return json(200, { uploadId: q.get('id'), partSize: u.partSize, partCount: u.partCount, have: [...u.parts.keys()].sort((a, b) => a - b) });
  }
  if (path === '/upload/part' && m === 'PUT') {
    const u = uploads.get(q.get('id'));
    const n = Number(q.get('n'));
    if (!u) return err(404, 'no such upload');
    if (!Number.isInteger(n) || n < 0 || n >= u.partCount) return err(400, 'bad part number');
    const want = Math.min(u.partSize, u.size - n * u.partSize);
    if (bodySize !== want || req.headers['x-kavri-size'] !== String(want)) return err(400, `part ${n} must be ${want} bytes`);
    u.parts.set(n, sink ? null : body);
    traffic.ingress += bodySize;
    return json(200, {});
  }
  if (path === '/upload/complete' && m === 'POST') {
    const id = parsed?.uploadId;
    const u = uploads.get(id);
    if (!u) return err(404, 'no such upload');
    for (let n = 0; n < u.partCount; n++) if (!u.parts.has(n)) return err(409, `part ${n} missing`);
    const data = sink ? null : Buffer.concat([...Array(u.partCount).keys()].map((n) => u.parts.get(n)));
    if (!putFile(u.path, data, u.size)) return err(409, 'cannot store there');
    uploads.delete(id);
    return json(200, {});
  }
  if (path === '/upload/abort' && m === 'POST') {
    uploads.delete(parsed?.uploadId);
    return json(200, {});
  }
  if (path === '/zip' && m === 'GET') {
    const p = clean(q.get('path'));
    const n = tree.get(p);
    if (!n || !n.dir) return err(404, 'not found');
    const data = zipOf(p);
    traffic.egress += data.length;
    return { status: 200, headers: { 'content-type': 'application/zip', 'x-kavri-total': String(data.length) }, body: data };
  }
  if (path === '/share' && m === 'GET') {
    return json(200, { shares: shares.map(({ password, ...s }) => s) });
  }
  if (path === '/share' && m === 'POST') {
    const p = clean(parsed?.path);
    const n = tree.get(p);
    if (!p || !n) return err(404, 'not found');
    const t = `s${nextShare++}`;
    const s = {
      token: t, url: `https://share.invalid/s/${t}`, path: p, isDir: n.dir, hasPassword: parsed.password != null,
      password: parsed.password ?? null, downloads: 0, createdAt: now(), revoked: false, name: parsed.name ?? null,
      message: parsed.message ?? null, maxDownloads: parsed.maxDownloads ?? null,
      expiresAt: parsed.expiresSecs != null ? now() + parsed.expiresSecs : null,
    };
    shares.push(s);
    return json(200, { token: t, url: s.url });
  }
  if (path.startsWith('/share/') && (m === 'PATCH' || m === 'DELETE')) {
    const t = decodeURIComponent(path.slice('/share/'.length));
    const s = shares.find((x) => x.token === t);
    if (!s) return err(404, 'no such link');
    if (m === 'DELETE') { s.revoked = true; return json(200, {}); }
    const c = parsed || {};
    if (c.expiresSecs != null) s.expiresAt = c.expiresSecs === 0 ? null : now() + c.expiresSecs;
    if (c.maxDownloads != null) s.maxDownloads = c.maxDownloads === 0 ? null : c.maxDownloads;
    if (c.password != null) { s.password = c.password || null; s.hasPassword = !!c.password; }
    if (c.name != null) s.name = c.name || null;
    if (c.message != null) s.message = c.message || null;
    return json(200, {});
  }
  return portals.service(path, m, q, parsed) ?? branding.service(path, m, req, parsed, body, bodySize) ??
    err(404, `no such endpoint: ${m} ${path}`);
}

function matchScript(req, url) {
  const path = url.pathname.startsWith(root) ? url.pathname.slice(root.length) : url.pathname;
  for (let i = 0; i < scripts.length; i++) {
    const s = scripts[i];
    if (s.method && s.method !== req.method) continue;
    if (s.prefix ? !path.startsWith(s.path) : s.path !== path) continue;
    if (s.query && !url.search.includes(s.query)) continue;
    if (s.times > 0 && --s.times === 0) scripts.splice(i, 1);
    return s.reply;
  }
  return null;
}

// Held replies by name, and the names already released.
const held = new Map();
const released = new Set();
// Runs `go` once the hold of that name is released (at once when it was).
function afterHold(name, go) {
  if (name == null || released.has(name)) { go(); return; }
  (held.get(name) ?? held.set(name, []).get(name)).push(go);
}

// Writes the reply; a scripted one may announce a length it then cuts, or trickle at a rate.
function send(req, res, r, body) {
  if (r.hold != null && !released.has(r.hold)) {
    afterHold(r.hold, () => send(req, res, r, body));
    return;
  }
  const h2 = req.httpVersionMajor === 2;
  if (r.drop) {
    // No reply at all: the connection (HTTP/2: the stream) goes away.
    if (h2) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
    else res.socket.destroy();
    return;
  }
  if (r.close_delimited && !h2) {
    // Written on the socket itself: Node would frame the body with chunks.
    const lines = [`HTTP/1.1 ${r.status} Reply`, 'connection: close'];
    for (const [k, v] of Object.entries(r.headers || {})) lines.push(`${k}: ${v}`);
    res.socket.end(Buffer.concat([Buffer.from(`${lines.join('\r\n')}\r\n\r\n`), body]));
    return;
  }
  const headers = { ...(r.headers || {}) };
  const declared = r.declared_length ?? (r.chunked || r.close_delimited ? null : body.length);
  if (declared != null && !h2) headers['content-length'] = String(declared);
  if (declared != null && h2 && r.cut_after == null) headers['content-length'] = String(declared);
  res.writeHead(r.status, headers);
  const cutAt = r.cut_after ?? null;
  const payload = cutAt != null ? body.subarray(0, Math.min(cutAt, body.length)) : body;
  const cut = () => {
    if (h2) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
    else res.socket.destroy();
  };
  const finish = () => (cutAt != null ? cut() : res.end());
  if (r.stall_after != null) {
    res.write(payload.subarray(0, r.stall_after));
    return;
  }
  if (!r.rate) {
    if (payload.length) res.write(payload, finish); else finish();
    return;
  }
  const step = Math.max(1, Math.floor(r.rate / 20));
  let off = 0;
  const tick = () => {
    if (res.destroyed || res.writableEnded) return;
    const piece = payload.subarray(off, off + step);
    off += piece.length;
    if (off >= payload.length) { res.write(piece, finish); return; }
    res.write(piece, () => setTimeout(tick, 50));
  };
  tick();
}

// A body of zeros of the given length, written as fast as the client takes it.
const zeroPiece = Buffer.alloc(1 << 20);
function sendZeros(res, r) {
  res.writeHead(r.status, { ...r.headers, 'content-length': String(r.zeros) });
  let left = r.zeros;
  const more = () => {
    while (left > 0) {
      const piece = left >= zeroPiece.length ? zeroPiece : zeroPiece.subarray(0, left);
      left -= piece.length;
      if (!res.write(piece)) { res.once('drain', more); return; }
    }
    res.end();
  };
  more();
}

function handle(req, res) {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    if (!sink || size < kKeep) chunks.push(c);
    size += c.length;
  });
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://double.invalid');
    const rec = {
      method: req.method, target: req.url, path: url.pathname, query: url.search.slice(1),
      http_version: req.httpVersion, headers: Object.entries(req.headers).filter(([k]) => !k.startsWith(':')),
      body: body.subarray(0, recordLimit).toString('base64'), body_size: size,
    };
    records.push(rec);
    const scripted = matchScript(req, url);
    if (scripted && scripted.own) {
      // The service's own answer, worked out when the hold is released: the service takes
      // that long to do what was asked.
      afterHold(scripted.hold, () => answer(req, res, url, body, size));
      return;
    }
    if (scripted) {
      send(req, res, scripted, Buffer.from(scripted.body_base64 ?? '', 'base64'));
      return;
    }
    answer(req, res, url, body, size);
  });
}

// The identity provider beside the service, below /idp (no bearer token): its discovery
// document and a token endpoint that takes the refresh_token grant of one refresh token and
// hands out the service's token.
let idpRefresh = null;
function identityProvider(req, url, body) {
  const issuer = `${plain ? 'http' : 'https'}://127.0.0.1:${server.address().port}/idp`;
  if (url.pathname === '/idp/.well-known/openid-configuration' && req.method === 'GET') {
    return json(200, { issuer, authorization_endpoint: `${issuer}/auth`, token_endpoint: `${issuer}/token` });
  }
  if (url.pathname === '/idp/token' && req.method === 'POST') {
    const form = new URLSearchParams(body.toString('utf8'));
    if (form.get('grant_type') !== 'refresh_token' || idpRefresh == null || form.get('refresh_token') !== idpRefresh) {
      return json(400, { error: 'invalid_grant', error_description: 'Token is not active' });
    }
    return json(200, { access_token: token, token_type: 'Bearer', expires_in: 300 });
  }
  return null;
}

function answer(req, res, url, body, size) {
    let r;
    if (url.pathname.startsWith('/idp/')) r = identityProvider(req, url, body) ?? err(404, 'no such endpoint');
    else if (!url.pathname.startsWith(`${root}/`)) r = err(404, 'outside the service');
    else if (token === '*' ? !/^Bearer \S+$/.test(req.headers.authorization || '') : req.headers.authorization !== `Bearer ${token}`) r = err(401, 'invalid token');
    else r = service(req, url, body, size);
    if (r.zeros != null) { sendZeros(res, r); return; }
    send(req, res, r, r.body);
}

const server = plain
  ? http.createServer(handle)
  : http2.createSecureServer({ key: process.env.KAVRI_CS_KEY, cert: process.env.KAVRI_CS_CERT, allowHTTP1: true }, handle);
server.on('sessionError', () => {});
server.on('clientError', (_e, socket) => socket.destroy());

// ---- control -------------------------------------------------------------------------
function command(c) {
  switch (c.op) {
    case 'script': scripts.push({ method: c.method || '', path: c.path, prefix: !!c.prefix, query: c.query || '', times: c.times ?? 1, reply: c.reply }); return {};
    case 'clear_scripts': scripts = []; return {};
    case 'release': {
      released.add(c.name);
      const go = held.get(c.name) ?? [];
      held.delete(c.name);
      for (const f of go) f();
      return {};
    }
    case 'requests': return { requests: records };
    case 'clear_requests': records = []; return {};
    case 'set_record_limit': recordLimit = c.limit; return {};
    case 'set_token': token = c.token; return {};
    case 'set_idp_refresh_token': idpRefresh = c.refresh_token ?? null; return {};
    case 'put_file': return putFile(c.path, Buffer.from(c.data_base64 || '', 'base64')) ? {} : { error: 'cannot store there' };
    case 'put_zeros': return putFile(c.path, null, c.size) ? {} : { error: 'cannot store there' };
    case 'make_folder': return ensureFolders(c.path) ? {} : { error: 'a file is in the way' };
    case 'stat': {
      const n = tree.get(clean(c.path));
      if (!n) return { exists: false };
      return { exists: true, dir: n.dir, size: n.dir ? 0 : sizeOf(n), data_base64: n.dir || !n.data ? null : n.data.toString('base64') };
    }
    case 'shares': return { shares };
    case 'set_status': status = c.status ?? null; return {};
    case 'uploads': return { uploads: [...uploads].map(([id, u]) => ({ id, path: u.path, size: u.size, partSize: u.partSize, partCount: u.partCount, have: [...u.parts.keys()].sort((a, b) => a - b) })) };
    case 'set_part_size': partSizeOverride = c.part_size ?? null; return {};
    default: return portals.command(c) ?? branding.command(c) ?? { error: `unknown command ${c.op}` };
  }
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    let c;
    try { c = JSON.parse(line); } catch { return; }
    let out;
    try { out = command(c); } catch (e) { out = { error: String(e) }; }
    process.stdout.write(`${JSON.stringify({ id: c.id, ok: !out.error, ...out })}\n`);
  });
  rl.on('close', () => process.exit(0));
});
