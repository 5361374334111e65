// The S3 front: an object store on 127.0.0.1 for tests and benchmarks. s3rver
// (npm) keeps the objects; this front stands before it and adds what s3rver
// does not do:
//   - every request's SigV4 signature is checked against the front's key
//     table (403 InvalidAccessKeyId, 403 SignatureDoesNotMatch);
//   - "GET /<bucket>?location" answers CreateBucket's LocationConstraint,
//     "GET /<bucket>?versioning" answers versioning not enabled;
//   - ListMultipartUploads and AbortMultipartUpload from the uploads it
//     forwarded; ListObjectVersions with each object as version "null";
//   - fault rules by key prefix, and a request log (with each request's
//     signing region).
//
//   node s3front.mjs --js-dir DIR --data DIR [--port N] [--keys FILE]
//
// The keys file is a JSON object {"<access key id>": "<secret key>"}; without
// one the table holds "test-key-id" / "test-secret-key". Once both listeners
// are up the front prints one JSON line {"url": ..., "backend": ...}.
//
// Control routes (never signed; bucket names cannot begin with "_"):
//   GET  /_front/log             the request log, oldest first
//   POST /_front/reset           log, faults and recorded uploads cleared
//   PUT  /_front/keys            replaces the key table (JSON object)
//   PUT  /_front/faults          replaces the fault rules (JSON list):
//        {"prefix": "<key prefix>", "fault": F, "method": "PUT"?,
//         "skip": N?, "times": N?, "bytesPerSecond": N?}
//        (the first `skip` matching requests pass, then `times` fail)
//        F: "AccessDenied", "StorageQuotaExceeded", "InvalidBucketName",
//        "401", "403", "503", "drop" (the connection is closed unanswered),
//        "slow" (request and answer bodies paced at bytesPerSecond),
//        "hold" (the request, read whole, waits unanswered until it is
//        released; one whose client goes away meanwhile is dropped and
//        logged with "closed": true, never reaching the store).
//        The prefix is matched against "<bucket>/<key>".
//   GET  /_front/held            the requests a "hold" rule keeps waiting,
//        oldest first: [{"method", "bucket", "key", "query"}]
//   POST /_front/release         lets the oldest held requests go on:
//        {"count": N}? (all without it); answers {"released": n}
//
// Clients that address buckets as "<bucket>.127.0.0.1:<port>" (virtual
// hosts) reach the front with the front itself as their HTTP proxy
// (HTTP_PROXY=<front URL>); such requests are logged with "vhost": true.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const jsDir = args['js-dir'] || process.env.SUNDREL_JS_DIR;
if (!jsDir || !args.data) {
  process.stderr.write('usage: node s3front.mjs --js-dir DIR --data DIR [--port N] [--keys FILE]\n');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(jsDir), 'package.json'));
const S3rver = require('s3rver');
const { SignatureV4 } = require('@smithy/signature-v4');

// s3rver rewrites an object's metadata file in place, so a listing or a HEAD
// that reads it meanwhile finds it empty or half written and answered 500.
// Such a read waits a moment and reads it again, as an object store shows
// an object whole. (Writing it beside and renaming would add entries that a
// listing's walk of the bucket meets and then misses.)
const FilesystemStore = require('s3rver/lib/stores/filesystem');
const getMetadataAsWritten = FilesystemStore.prototype.getMetadata;
FilesystemStore.prototype.getMetadata = async function getMetadata(bucket, key) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await getMetadataAsWritten.call(this, bucket, key);
    } catch (err) {
      if (!(err instanceof SyntaxError) || attempt >= 200) throw err;
      await new Promise(resolve => setTimeout(resolve, 5));
    }
  }
};

class Sha256 {
  constructor(secret) {
    this.h = secret ? crypto.createHmac('sha256', Buffer.from(secret)) : crypto.createHash('sha256');
  }
  update(data) {
    this.h.update(typeof data === 'string' ? Buffer.from(data) : Buffer.from(data));
  }
  async digest() {
    return new Uint8Array(this.h.digest());
  }
}

let keys = args.keys ? JSON.parse(fs.readFileSync(args.keys, 'utf8')) : { 'test-key-id': 'test-secret-key' };
let faults = [];
let log = [];
// Requests kept waiting by a "hold" rule, oldest first: {entry, release}.
let held = [];
const locations = new Map();            // bucket -> LocationConstraint
const uploads = new Map();              // uploadId -> {bucket, key, initiated}

function xml(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/xml' });
  res.end('<?xml version="1.0" encoding="UTF-8"?>\n' + body);
}
function esc(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}
function unesc(s) {
  return String(s).replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'")
    .replace(/&amp;/g, '&');
}
function s3error(res, status, code, message) {
  xml(res, status, `<Error><Code>${code}</Code><Message>${esc(message)}</Message></Error>`);
}

const faultAnswers = {
  AccessDenied: [403, 'AccessDenied', 'Access Denied'],
  StorageQuotaExceeded: [403, 'StorageQuotaExceeded', 'Storage quota exceeded'],
  InvalidBucketName: [400, 'InvalidBucketName', 'The specified bucket is not valid.'],
  401: [401, 'Unauthorized', 'Unauthorized'],
  403: [403, 'Forbidden', 'Forbidden'],
  503: [503, 'ServiceUnavailable', 'Please reduce your request rate.'],
};

function matchFault(method, target) {
  for (const f of faults) {
    if (f.method && f.method !== method) continue;
    if (!target.startsWith(f.prefix || '')) continue;
    if (f.skip > 0) {
      f.skip -= 1;
      continue;
    }
    if (f.times !== undefined) {
      if (f.times <= 0) continue;
      f.times -= 1;
    }
    return f;
  }
  return null;
}

function parseAuth(header) {
  const m = /^AWS4-HMAC-SHA256 Credential=([^,]+), ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]+)$/.exec(header || '');
  if (!m) return null;
  const [akid, date, region, service] = m[1].split('/');
  return { akid, date, region, service, signedHeaders: m[2].split(';'), signature: m[3] };
}

function amzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Checks the request's signature; answers and returns false when it fails.
async function verify(req, res, url, body, signedPath) {
  const auth = parseAuth(req.headers.authorization);
  if (!auth) {
    s3error(res, 403, 'AccessDenied', 'Anonymous access is not allowed');
    return false;
  }
  const secret = keys[auth.akid];
  if (secret === undefined) {
    s3error(res, 403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
    return false;
  }
  const date = amzDate(req.headers['x-amz-date']);
  const declared = req.headers['x-amz-content-sha256'];
  if (!date || !declared) {
    s3error(res, 403, 'SignatureDoesNotMatch', 'x-amz-date and x-amz-content-sha256 are required');
    return false;
  }
  if (declared !== 'UNSIGNED-PAYLOAD' && declared !== crypto.createHash('sha256').update(body).digest('hex')) {
    s3error(res, 400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match.');
    return false;
  }
  const headers = {};
  for (const name of auth.signedHeaders) {
    const v = req.headers[name];
    if (v === undefined) {
      s3error(res, 403, 'SignatureDoesNotMatch', `signed header ${name} missing`);
      return false;
    }
    headers[name] = Array.isArray(v) ? v.join(',') : v;
  }
  const query = {};
  for (const [k, v] of url.searchParams) {
    if (query[k] === undefined) query[k] = v;
    else query[k] = [].concat(query[k], v);
  }
  const signer = new SignatureV4({
    credentials: { accessKeyId: auth.akid, secretAccessKey: secret },
    region: auth.region,
    service: auth.service,
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const signed = await signer.sign(
    { method: req.method, protocol: 'http:', hostname: headers.host, path: signedPath, query, headers },
    { signingDate: date, signingRegion: auth.region, signingService: auth.service });
  const want = parseAuth(signed.headers.authorization)?.signature;
  const a = Buffer.from(want || '');
  const b = Buffer.from(auth.signature);
  if (a.length !== b.length || !crypto.timingSafeEqual(a, b)) {
    s3error(res, 403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided.');
    return false;
  }
  return true;
}

function rawPath(u) {
  const q = u.indexOf('?');
  return q < 0 ? u : u.slice(0, q);
}

async function readBody(req, fault) {
  const chunks = [];
  for await (const c of req) {
    chunks.push(c);
    if (fault && fault.fault === 'slow' && fault.bytesPerSecond > 0) {
      await new Promise(r => setTimeout(r, (c.length * 1000) / fault.bytesPerSecond));
    }
  }
  return Buffer.concat(chunks);
}

let backendPort = 0;

function forward(req, res, body, fault, onAnswer) {
  const headers = { ...req.headers };
  delete headers.authorization;
  headers.host = `127.0.0.1:${backendPort}`;
  headers['content-length'] = String(body.length);
  delete headers['transfer-encoding'];
  const up = http.request({ host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers }, r => {
    const chunks = [];
    r.on('data', c => chunks.push(c));
    r.on('end', async () => {
      let out = Buffer.concat(chunks);
      if (onAnswer) out = onAnswer(r.statusCode, out) ?? out;
      const h = { ...r.headers };
      if (req.method !== 'HEAD') h['content-length'] = String(out.length);
      delete h['transfer-encoding'];
      res.writeHead(r.statusCode, h);
      if (fault && fault.fault === 'slow' && fault.bytesPerSecond > 0) {
        const step = Math.max(1, Math.floor(fault.bytesPerSecond / 10));
        for (let i = 0; i < out.length; i += step) {
          if (!res.write(out.subarray(i, i + step))) await new Promise(r2 => res.once('drain', r2));
          await new Promise(r2 => setTimeout(r2, 100));
        }
        res.end();
      } else {
        res.end(out);
      }
    });
  });
  up.on('error', e => s3error(res, 502, 'BadGateway', e.message));
  up.end(body);
}

function listUploads(res, bucket, prefix) {
  const items = [...uploads.entries()]
    .filter(([, u]) => u.bucket === bucket && u.key.startsWith(prefix))
    .sort((a, b) => (a[1].key < b[1].key ? -1 : a[1].key > b[1].key ? 1 : 0))
    .map(([id, u]) => `<Upload><Key>${esc(u.key)}</Key><UploadId>${esc(id)}</UploadId>` +
      `<Initiated>${u.initiated}</Initiated><StorageClass>STANDARD</StorageClass></Upload>`).join('');
  xml(res, 200, `<ListMultipartUploadsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">` +
    `<Bucket>${esc(bucket)}</Bucket><Prefix>${esc(prefix)}</Prefix><IsTruncated>false</IsTruncated>${items}` +
    `</ListMultipartUploadsResult>`);
}

// One page of s3rver's own ListObjectsV2 below the prefix: onPage gets the
// answer's text; a failed answer is passed to the client as it came.
function backendPage(res, bucket, prefix, token, onPage) {
  let path = `/${encodeURIComponent(bucket)}?list-type=2&prefix=${encodeURIComponent(prefix)}`;
  if (token) path += `&continuation-token=${encodeURIComponent(token)}`;
  http.get({ host: '127.0.0.1', port: backendPort, path }, r => {
    const chunks = [];
    r.on('data', c => chunks.push(c));
    r.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (r.statusCode !== 200) return xml(res, r.statusCode, text.replace(/^<\?xml[^>]*>\n?/, ''));
      onPage(text);
    });
  }).on('error', e => s3error(res, 502, 'BadGateway', e.message));
}

// ListObjectVersions of a bucket without versioning: each object once, as
// version "null", read from s3rver's listing.
function listVersions(res, bucket, prefix) {
  backendPage(res, bucket, prefix, '', text => {
    const versions = [...text.matchAll(/<Contents>([\s\S]*?)<\/Contents>/g)].map(m => {
      const key = /<Key>([\s\S]*?)<\/Key>/.exec(m[1])[1];
      const size = (/<Size>(\d+)<\/Size>/.exec(m[1]) || [0, 0])[1];
      const modified = (/<LastModified>([^<]*)<\/LastModified>/.exec(m[1]) || [0, ''])[1];
      return `<Version><Key>${key}</Key><VersionId>null</VersionId><IsLatest>true</IsLatest>` +
        `<LastModified>${modified}</LastModified><Size>${size}</Size></Version>`;
    }).join('');
    xml(res, 200, `<ListVersionsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>${esc(bucket)}</Name>` +
      `<Prefix>${esc(prefix)}</Prefix><IsTruncated>false</IsTruncated>${versions}</ListVersionsResult>`);
  });
}

// ListObjectsV2 with a delimiter. s3rver's own walk drops the keys two or
// more levels below a common prefix, so a prefix holding only deeper keys
// would be missing: the front reads the whole listing below the prefix
// (page by page) and groups it itself. Answered untruncated.
function listDelimited(res, bucket, prefix, delimiter) {
  const contents = [];
  const common = new Set();
  const page = token => backendPage(res, bucket, prefix, token, text => {
    for (const m of text.matchAll(/<Contents>([\s\S]*?)<\/Contents>/g)) {
      const key = unesc(/<Key>([\s\S]*?)<\/Key>/.exec(m[1])[1]);
      const idx = key.slice(prefix.length).indexOf(delimiter);
      if (idx === -1) contents.push(`<Contents>${m[1]}</Contents>`);
      else common.add(key.slice(0, prefix.length + idx + delimiter.length));
    }
    const next = /<NextContinuationToken>([^<]*)<\/NextContinuationToken>/.exec(text);
    if (/<IsTruncated>true<\/IsTruncated>/.test(text) && next && next[1]) return page(unesc(next[1]));
    const prefixes = [...common].sort().map(c => `<CommonPrefixes><Prefix>${esc(c)}</Prefix></CommonPrefixes>`).join('');
    xml(res, 200, `<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>${esc(bucket)}</Name>` +
      `<Prefix>${esc(prefix)}</Prefix><KeyCount>${contents.length + common.size}</KeyCount><MaxKeys>1000</MaxKeys>` +
      `<Delimiter>${esc(delimiter)}</Delimiter><IsTruncated>false</IsTruncated>${contents.join('')}${prefixes}` +
      `</ListBucketResult>`);
  });
  page('');
}

async function control(req, res, url) {
  const body = (await readBody(req)).toString('utf8');
  const p = url.pathname;
  const json = (status, v) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(v));
  };
  if (p === '/_front/log' && req.method === 'GET') return json(200, log);
  if (p === '/_front/held' && req.method === 'GET') {
    return json(200, held.map(h => ({ method: h.entry.method, bucket: h.entry.bucket, key: h.entry.key,
      query: h.entry.query })));
  }
  if (p === '/_front/release' && req.method === 'POST') {
    const want = body ? JSON.parse(body).count : undefined;
    const n = want === undefined ? held.length : Math.max(0, Math.min(Number(want), held.length));
    for (const h of held.splice(0, n)) h.release();
    return json(200, { released: n });
  }
  if (p === '/_front/reset' && req.method === 'POST') {
    log = [];
    faults = [];
    uploads.clear();
    // Whatever was held goes on.
    for (const h of held.splice(0)) h.release();
    return json(200, {});
  }
  if (p === '/_front/faults' && req.method === 'PUT') {
    faults = JSON.parse(body || '[]');
    return json(200, {});
  }
  if (p === '/_front/keys' && req.method === 'PUT') {
    keys = JSON.parse(body || '{}');
    return json(200, {});
  }
  return json(404, { error: 'unknown control route' });
}

let ownHost = '';

// A request that came through the front as an HTTP proxy carries its whole
// URL. An S3 client that addresses buckets as "<bucket>.<host>" reaches the
// front this way (no loopback name serves such hosts): the bucket is taken
// from the host when the rest of it is the front's own address, and the
// request goes on in path style. Returns the path as the client signed it.
function fromProxyForm(req) {
  if (!/^http:\/\//i.test(req.url)) return rawPath(req.url);
  const m = /^http:\/\/([^/?]*)(.*)$/i.exec(req.url);
  const host = m[1].toLowerCase();
  let rest = m[2] || '/';
  if (!rest.startsWith('/')) rest = '/' + rest;
  const signed = rawPath(rest);
  const suffix = '.' + ownHost;
  if (host.endsWith(suffix) && host.length > suffix.length) {
    const bucket = host.slice(0, -suffix.length);
    req.url = '/' + encodeURIComponent(bucket) + (rest === '/' || rest.startsWith('/?') ? rest.slice(1) : rest);
    req.vhost = true;
  } else {
    req.url = rest;
  }
  return signed;
}

async function handle(req, res) {
  const signedPath = fromProxyForm(req);
  const url = new URL(req.url, 'http://front');
  if (url.pathname.startsWith('/_front/')) return control(req, res, url);
  const parts = rawPath(req.url).replace(/^\//, '').split('/');
  const bucket = decodeURIComponent(parts[0] || '');
  const key = decodeURIComponent(parts.slice(1).join('/'));
  const q = url.searchParams;
  const entry = {
    method: req.method,
    bucket,
    key,
    query: url.search.replace(/^\?/, ''),
    stat: req.method === 'HEAD',
    vhost: Boolean(req.vhost),
    region: parseAuth(req.headers.authorization)?.region ?? '',
    encryption: {},
    metadata: {},
  };
  for (const [name, v] of Object.entries(req.headers)) {
    if (name.startsWith('x-amz-server-side-encryption')) entry.encryption[name] = v;
    if (name.startsWith('x-amz-meta-')) entry.metadata[name.slice(11)] = v;
  }
  log.push(entry);
  const fault = matchFault(req.method, `${bucket}/${key}`);
  if (fault && fault.fault === 'drop') {
    req.socket.destroy();
    return;
  }
  const body = await readBody(req, fault);
  if (fault && fault.fault === 'hold') {
    entry.held = true;
    const closed = await new Promise(resolve => {
      const h = { entry, release: () => resolve(false) };
      held.push(h);
      res.once('close', () => {
        if (res.writableEnded) return;
        held = held.filter(x => x !== h);
        resolve(true);
      });
    });
    if (closed) {
      entry.closed = true;
      return;
    }
  }
  if (!(await verify(req, res, url, body, signedPath))) {
    entry.status = res.statusCode;
    return;
  }
  if (fault && faultAnswers[fault.fault]) {
    const [status, code, message] = faultAnswers[fault.fault];
    entry.status = status;
    return s3error(res, status, code, message);
  }
  entry.status = 200;
  if (bucket && !key) {
    if (req.method === 'GET' && q.has('location')) {
      const loc = locations.get(bucket) ?? '';
      return xml(res, 200, `<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">${esc(loc)}` +
        `</LocationConstraint>`);
    }
    if (req.method === 'GET' && q.has('versioning')) {
      return xml(res, 200, '<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>');
    }
    if (req.method === 'GET' && q.has('uploads')) return listUploads(res, bucket, q.get('prefix') || '');
    if (req.method === 'GET' && q.has('versions')) return listVersions(res, bucket, q.get('prefix') || '');
    if (req.method === 'GET' && q.get('list-type') === '2' && q.get('delimiter')) {
      return listDelimited(res, bucket, q.get('prefix') || '', q.get('delimiter'));
    }
    if (req.method === 'PUT' && [...q.keys()].length === 0) {
      const m = /<LocationConstraint>([^<]*)<\/LocationConstraint>/.exec(body.toString('utf8'));
      return forward(req, res, Buffer.alloc(0), fault, status => {
        if (status === 200) locations.set(bucket, m ? m[1] : '');
      });
    }
  }
  if (key && req.method === 'DELETE' && q.has('uploadId')) {
    const id = q.get('uploadId');
    const u = uploads.get(id);
    if (!u || u.bucket !== bucket || u.key !== key) {
      entry.status = 404;
      return s3error(res, 404, 'NoSuchUpload', 'The specified upload does not exist.');
    }
    uploads.delete(id);
    res.writeHead(204);
    return res.end();
  }
  if (key && req.method === 'DELETE' && q.has('versionId')) {
    // Versioning is never enabled: the one version of an object is "null".
    if (q.get('versionId') !== 'null') {
      entry.status = 400;
      return s3error(res, 400, 'InvalidArgument', 'Invalid version id specified');
    }
    req.url = rawPath(req.url);
    return forward(req, res, body, fault);
  }
  if (key && q.has('uploadId') && !uploads.has(q.get('uploadId'))) {
    entry.status = 404;
    return s3error(res, 404, 'NoSuchUpload', 'The specified upload does not exist.');
  }
  if (key && req.method === 'POST' && q.has('uploads')) {
    return forward(req, res, body, fault, (status, out) => {
      const m = /<UploadId>([^<]+)<\/UploadId>/.exec(out.toString('utf8'));
      if (status === 200 && m) uploads.set(m[1], { bucket, key, initiated: new Date().toISOString() });
    });
  }
  if (key && req.method === 'POST' && q.has('uploadId')) {
    const id = q.get('uploadId');
    return forward(req, res, body, fault, status => {
      if (status === 200) uploads.delete(id);
    });
  }
  return forward(req, res, body, fault);
}

const data = path.resolve(args.data);
fs.mkdirSync(data, { recursive: true });
const backend = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: data, vhostBuckets: false });
const info = await backend.run();
backendPort = info.port;

const server = http.createServer((req, res) => {
  handle(req, res).catch(e => {
    if (!res.headersSent) s3error(res, 500, 'InternalError', e.message);
    else res.destroy();
  });
});
server.listen(Number(args.port || 0), '127.0.0.1', () => {
  const port = server.address().port;
  ownHost = `127.0.0.1:${port}`;
  process.stdout.write(JSON.stringify({ url: `http://127.0.0.1:${port}`, backend: `http://127.0.0.1:${backendPort}` }) + '\n');
});
const stop = () => {
  server.close();
  backend.close().finally(() => process.exit(0));
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// A front whose starter died (a crashed test) goes too.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) stop();
}, 1000).unref();
