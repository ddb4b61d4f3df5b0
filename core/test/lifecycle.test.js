'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { spawn } = require('node:child_process');
const { loadAddon, startService, tempDir, makeFile, baseOptions } = require('./support/service');

const addonPath = process.env.ZELVAR_CORE_ADDON ||
  path.resolve(__dirname, '../../../build/lib/zelvar_core.node');
const addon = loadAddon();
const dir = tempDir();
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const waitFor = async (predicate, what, ms = 10000) => {
  const until = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
};

function runNode(script, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script], {
      env: { ...process.env, ZELVAR_CORE_ADDON: addonPath, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

const workerScript = `
const { parentPort, workerData } = require('node:worker_threads');
const addon = require(workerData.addon);
const swallow = () => {};
addon.uploadFile(workerData.file, workerData.options).then(swallow, swallow);
addon.meetingStatus('k', 'm', workerData.url).then(swallow, swallow);
addon.validateApiKey('k', workerData.url).then(swallow, swallow);
parentPort.postMessage('started');
`;

test('a worker thread torn down while its calls are in flight', async () => {
  const service = await startService({ respond: () => 'hang' });
  try {
    const file = makeFile(dir, 'worker.bin', 3 * 1048576);
    for (let round = 0; round < 3; round += 1) {
      service.requests.length = 0;
      const worker = new Worker(workerScript, {
        eval: true,
        workerData: { addon: addonPath, file, url: service.url, options: baseOptions(service) },
      });
      await new Promise((resolve) => worker.once('message', resolve));
      await waitFor(() => service.requests.length === 3, 'the three requests');
      await worker.terminate();
      // The teardown cancels the transfers instead of leaving them to their time-outs.
      await waitFor(() => service.sockets.size === 0, 'the connections to close');
    }
    // The addon still works on this thread.
    service.respond = () => ({ status: 200, body: 'processed' });
    assert.deepEqual(await addon.meetingStatus('k', 'm', service.url), { meetingId: 'm', status: 'processed', ready: true });
  } finally {
    await service.close();
  }
});

test('workers ending while their replies arrive', async () => {
  // Replies race the teardown: some outcomes reach the worker's thread, some are dropped.
  const service = await startService({
    respond: (rec) => new Promise((resolve) => setTimeout(
      () => resolve({ status: 200, body: 'new' }), Math.floor(Math.random() * 20))),
  });
  try {
    const file = makeFile(dir, 'race.bin', 10, Buffer.from('0123456789'));
    for (let round = 0; round < 20; round += 1) {
      const worker = new Worker(workerScript, {
        eval: true,
        workerData: { addon: addonPath, file, url: service.url, options: baseOptions(service) },
      });
      await new Promise((resolve) => worker.once('message', resolve));
      await new Promise((r) => setTimeout(r, Math.floor(Math.random() * 30)));
      await worker.terminate();
    }
    assert.equal((await addon.validateApiKey('k', service.url)).valid, true);
  } finally {
    await service.close();
  }
});

test('a pending call keeps the event loop alive until it settles', async () => {
  const service = await startService({
    respond: () => new Promise((resolve) => setTimeout(() => resolve({ status: 200, body: 'processed' }), 300)),
  });
  try {
    const result = await runNode(`
      const addon = require(process.env.ZELVAR_CORE_ADDON);
      addon.meetingStatus('k', 'm', ${JSON.stringify(service.url)}).then((r) => console.log(JSON.stringify(r)));
    `);
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(JSON.parse(result.stdout), { meetingId: 'm', status: 'processed', ready: true });
  } finally {
    await service.close();
  }
});

test('the process exits cleanly with calls in flight', async () => {
  const service = await startService({ respond: () => 'hang' });
  try {
    const file = makeFile(dir, 'exit.bin', 3 * 1048576);
    const common = `
      const addon = require(process.env.ZELVAR_CORE_ADDON);
      const url = ${JSON.stringify(service.url)};
      const options = ${JSON.stringify(baseOptions(service))};
      const swallow = () => {};
    `;
    const cases = [
      // process.exit skips the environment's cleanup.
      `${common}
       addon.uploadFile(${JSON.stringify(file)}, options).then(swallow, swallow);
       addon.meetingStatus('k', 'm', url).then(swallow, swallow);
       setTimeout(() => process.exit(0), 300);`,
      // A worker with calls in flight while the main thread exits.
      `${common}
       const { Worker } = require('node:worker_threads');
       const w = new Worker(\`
         const addon = require(process.env.ZELVAR_CORE_ADDON);
         addon.validateApiKey('k', ${JSON.stringify(service.url)}).then(() => {}, () => {});
       \`, { eval: true });
       setTimeout(() => process.exit(0), 300);`,
    ];
    for (const script of cases) {
      const result = await runNode(script);
      assert.equal(result.signal, null, result.stderr);
      assert.equal(result.code, 0, result.stderr);
    }
  } finally {
    await service.close();
  }
});
