// Uploads one file with tus-js-client, as a browser or app of the console's
// users would, and reports on standard output, one JSON object a line:
//   {"event":"url","url":...}        once the upload exists
//   {"event":"progress","bytes":N}   after each chunk
//   {"event":"success","url":...} or {"event":"error","message":...}
// Usage: node tus_upload.mjs '<json options>'
//   endpoint, file, chunkSize, metadata {}, headers {}, uploadUrl (resume an
//   upload), killAfter (bytes: the process kills itself once that many are
//   acknowledged, as a client that crashes mid-upload), ca (a PEM file of
//   certificates to trust for https), direct (take the direct-upload offer:
//   the chunks go to the "https://" location of the creation with the bearer
//   key of its "X-Upload-Key"; reported as {"event":"offer","location":...}).
import fs from 'node:fs';
import https from 'node:https';
import * as tus from 'tus-js-client';

const opts = JSON.parse(process.argv[2]);
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const size = fs.statSync(opts.file).size;
if (opts.ca) https.globalAgent.options.ca = fs.readFileSync(opts.ca);
let uploadKey = null;

const upload = new tus.Upload(fs.createReadStream(opts.file), {
  endpoint: opts.endpoint,
  uploadUrl: opts.uploadUrl || null,
  uploadSize: size,
  chunkSize: opts.chunkSize || 5 * 1024 * 1024,
  metadata: opts.metadata || {},
  headers: opts.headers || {},
  retryDelays: [],
  removeFingerprintOnSuccess: true,
  onBeforeRequest(req) {
    if (uploadKey && req.getURL().startsWith('https:')) req.setHeader('Authorization', 'Bearer ' + uploadKey);
  },
  onAfterResponse(req, res) {
    if (!opts.direct || req.getMethod() !== 'POST') return;
    uploadKey = res.getHeader('X-Upload-Key') || null;
    say({ event: 'offer', location: res.getHeader('Location') || '', key: uploadKey !== null });
  },
  onUploadUrlAvailable() {
    say({ event: 'url', url: upload.url });
  },
  onChunkComplete(_chunk, accepted) {
    say({ event: 'progress', bytes: accepted });
    if (opts.killAfter && accepted >= opts.killAfter) process.kill(process.pid, 'SIGKILL');
  },
  onSuccess() {
    say({ event: 'success', url: upload.url });
  },
  onError(err) {
    say({ event: 'error', message: String(err && err.message ? err.message : err) });
    process.exitCode = 1;
  },
});
upload.start();
