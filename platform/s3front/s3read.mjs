// Reads objects back with the npm S3 client (@aws-sdk/client-s3), as a
// second opinion on what a writer stored.
//
//   node s3read.mjs --js-dir DIR --endpoint URL --bucket B --key-id ID --secret S
//        [--region R] [--put KEY=TEXT]... KEY...
//
// Prints one JSON line per key: {"key", "found", "size", "sha256",
// "metadata", "content"} ("content" as UTF-8 text when the object is at most
// 4 KiB). With --put, first stores the text under the key (used to check the
// front itself).
import crypto from 'node:crypto';
import path from 'node:path';
import { createRequire } from 'node:module';

const args = { put: [], keys: [] };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--put') args.put.push(process.argv[++i]);
  else if (a.startsWith('--')) args[a.slice(2)] = process.argv[++i];
  else args.keys.push(a);
}
const require = createRequire(path.join(path.resolve(args['js-dir']), 'package.json'));
const { S3Client, GetObjectCommand, PutObjectCommand } = require('@aws-sdk/client-s3');

const client = new S3Client({
  endpoint: args.endpoint,
  region: args.region || 'us-east-1',
  forcePathStyle: true,
  credentials: { accessKeyId: args['key-id'], secretAccessKey: args.secret },
});
for (const p of args.put) {
  const at = p.indexOf('=');
  await client.send(new PutObjectCommand({ Bucket: args.bucket, Key: p.slice(0, at), Body: p.slice(at + 1),
    Metadata: { origin: 'sdk' } }));
}
for (const key of args.keys) {
  try {
    const out = await client.send(new GetObjectCommand({ Bucket: args.bucket, Key: key }));
    const body = Buffer.from(await out.Body.transformToByteArray());
    process.stdout.write(JSON.stringify({
      key, found: true, size: body.length, sha256: crypto.createHash('sha256').update(body).digest('hex'),
      metadata: out.Metadata || {}, content: body.length <= 4096 ? body.toString('utf8') : undefined,
    }) + '\n');
  } catch (e) {
    if (e.name !== 'NoSuchKey') {
      process.stderr.write(`${key}: ${e.name}: ${e.message}\n`);
      process.exit(1);
    }
    process.stdout.write(JSON.stringify({ key, found: false }) + '\n');
  }
}
