// Puts every regular file below a folder with the npm SDK's PutObject, a
// given number in flight, and prints {"seconds": S, "files": N, "bytes": B}:
// the anchor of bench/ncs_backup_vs_s3.
//
//   node sdk_put_tree.mjs --js-dir DIR --endpoint URL --bucket B --key-id ID --secret S --dir PATH --prefix P --jobs 16
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const require = createRequire(path.join(path.resolve(args['js-dir']), 'package.json'));
const { S3Client, PutObjectCommand } = require('@aws-sdk/client-s3');

const client = new S3Client({
  endpoint: args.endpoint,
  region: 'us-east-1',
  forcePathStyle: true,
  credentials: { accessKeyId: args['key-id'], secretAccessKey: args.secret },
});
const files = [];
const walk = dir => {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p);
    else if (e.isFile()) files.push(p);
  }
};
walk(args.dir);
const jobs = Number(args.jobs || 16);
let next = 0;
let bytes = 0;
const started = process.hrtime.bigint();
const worker = async () => {
  while (next < files.length) {
    const f = files[next++];
    const body = fs.readFileSync(f);
    bytes += body.length;
    await client.send(new PutObjectCommand({
      Bucket: args.bucket, Key: args.prefix + path.relative(args.dir, f), Body: body,
    }));
  }
};
await Promise.all(Array.from({ length: jobs }, worker));
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
process.stdout.write(JSON.stringify({ seconds, files: files.length, bytes }) + '\n');
