'use strict';
// Upload throughput over loopback: the addon's chunked upload of one file beside the curl tool
// posting the same bytes as a multipart form to the same service, in the same run.
//
//   node core/bench/upload_bench.js [--size-mib 300] [--runs 3] [--addon build/lib/zelvar_core.node]
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync } = require('node:child_process');

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const sizeMiB = Number(opt('size-mib', 300));
const runs = Number(opt('runs', 3));
const addonPath = path.resolve(opt('addon', process.env.ZELVAR_CORE_ADDON ||
  path.join(__dirname, '../../build/lib/zelvar_core.node')));
for (const name of ['http_proxy', 'https_proxy', 'all_proxy', 'HTTPS_PROXY', 'ALL_PROXY']) delete process.env[name];

async function main() {
  const addon = require(addonPath);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvar-upload-bench-'));
  const file = path.join(dir, 'recording.bin');
  const block = crypto.randomBytes(1048576);
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < sizeMiB; i += 1) fs.writeSync(fd, block);
  fs.closeSync(fd);

  let received = 0;
  let requests = 0;
  const server = http.createServer((req, res) => {
    requests += 1;
    req.on('data', (c) => { received += c.length; });
    req.on('end', () => {
      res.writeHead(200);
      res.end('meeting_id=bench');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  const bytes = sizeMiB * 1048576;

  const rows = [];
  const measure = async (label, body) => {
    const times = [];
    let wire = 0;
    let count = 0;
    for (let i = 0; i < runs; i += 1) {
      received = 0;
      requests = 0;
      const start = process.hrtime.bigint();
      await body();
      times.push(Number(process.hrtime.bigint() - start) / 1e9);
      wire = received;
      count = requests;
    }
    times.sort((a, b) => a - b);
    const best = times[0];
    const median = times[Math.floor(times.length / 2)];
    rows.push({ label, best, median, wire, count });
  };

  await measure('addon uploadFile (chunked)', async () => {
    const r = await addon.uploadFile(file, {
      fileId: 'bench', meetingId: 'bench', filename: 'recording.bin', title: 'bench',
      localTime: new Date().toISOString(), backendUrl: url, apiKey: 'bench',
    });
    if (r.meetingId !== 'bench') throw new Error('unexpected result');
  });

  const curl = spawnSync('curl', ['--version']);
  if (curl.status === 0) {
    await measure('curl -F file=@ (one request)', async () => {
      await new Promise((resolve, reject) => {
        const child = require('node:child_process').spawn('curl', ['-sS', '-o', '/dev/null',
          '-H', 'Expect:', '-F', 'id=bench', '-F', `file=@${file};filename=recording.bin`,
          `${url}/api/video`], { stdio: 'inherit' });
        child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`curl exited ${code}`))));
      });
    });
  } else {
    console.log('curl tool not found: only the addon was measured');
  }

  console.log(`file ${sizeMiB} MiB, ${runs} runs each, loopback service at ${url}`);
  for (const r of rows) {
    const mibs = (t) => (bytes / 1048576 / t).toFixed(0);
    console.log(`${r.label.padEnd(32)} best ${r.best.toFixed(3)} s (${mibs(r.best)} MiB/s)  ` +
      `median ${r.median.toFixed(3)} s (${mibs(r.median)} MiB/s)  requests ${r.count}  bytes on the wire ${r.wire}`);
  }
  server.close();
  fs.rmSync(dir, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
