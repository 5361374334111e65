// Uploads one file with the npm SDK's managed upload (@aws-sdk/lib-storage
// Upload: parts of 32 MiB, 4 at a time) and prints the seconds it took as
// {"seconds": S, "bytes": N}: the anchor of bench/ncs_upload_vs_sdk.
//
//   node sdk_upload.mjs --js-dir DIR --endpoint URL --bucket B --key-id ID --secret S --file PATH --key KEY
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const require = createRequire(path.join(path.resolve(args['js-dir']), 'package.json'));
const { S3Client } = require('@aws-sdk/client-s3');
const { Upload } = require('@aws-sdk/lib-storage');

const client = new S3Client({
  endpoint: args.endpoint,
  region: 'us-east-1',
  forcePathStyle: true,
  credentials: { accessKeyId: args['key-id'], secretAccessKey: args.secret },
});
const size = fs.statSync(args.file).size;
const started = process.hrtime.bigint();
await new Upload({
  client,
  params: { Bucket: args.bucket, Key: args.key, Body: fs.createReadStream(args.file) },
  partSize: 32 * 1024 * 1024,
  queueSize: 4,
}).done();
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
process.stdout.write(JSON.stringify({ seconds, bytes: size }) + '\n');
