// Runs s3rver 4 on an address and a free port: node s3rver_server.js <npm dir> <data dir> <address> [bucket...]
// Prints "s3rver listening on <address>:<port>" once it serves.
'use strict';
const path = require('path');
const [npmDir, dataDir, address, ...buckets] = process.argv.slice(2);
const S3rver = require(path.join(npmDir, 'node_modules', '@20minutes', 's3rver'));
new S3rver({
  address,
  port: 0,
  directory: dataDir,
  silent: true,
  vhostBuckets: false,
  configureBuckets: buckets.map((name) => ({ name, configs: [] })),
})
  .run()
  .then(({ address: a, port }) => console.log(`s3rver listening on ${a}:${port}`))
  .catch((e) => {
    console.error(e);
    process.exit(1);
  });
