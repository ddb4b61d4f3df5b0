'use strict';
// Uploads a recording through the addon to a loopback stand-in of the service, then asks for the
// meeting's status, and prints what the service saw.
//
// usage: node core/demo/upload_demo.js <recording.m4a>
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon, startService } = require('../test/support/service');

async function main() {
  const file = process.argv[2];
  if (!file) {
    console.error('usage: node core/demo/upload_demo.js <recording.m4a>');
    process.exit(2);
  }
  const addon = loadAddon();
  const service = await startService({
    respond: (rec) => {
      if (rec.path === '/api/meeting/status') return { status: 200, body: 'processed' };
      const closing = rec.field &&
        rec.field('chunk_number') === String(Number(rec.field('chunk_total')) - 1);
      return closing ? { status: 200, body: '{"meeting_id":"demo-meeting"}' }
        : { status: 200, body: 'accepted' };
    },
  });
  try {
    const result = await addon.uploadFile(path.resolve(file), {
      fileId: 'demo-file',
      meetingId: 'demo-meeting',
      filename: path.basename(file),
      title: 'Demo meeting',
      localTime: new Date().toISOString(),
      apiKey: 'demo-key',
      backendUrl: service.url,
    });
    for (const rec of service.requests) {
      const chunk = rec.field ? `chunk ${rec.field('chunk_number')}/${rec.field('chunk_total')}` : '';
      const bytes = rec.file ? `${rec.file.data.length} bytes` : '';
      console.log(`service saw: ${rec.method} ${rec.path} ${chunk} ${bytes}`.trimEnd());
    }
    console.log('uploadFile resolved:', JSON.stringify(result));
    const status = await addon.meetingStatus('demo-key', 'demo-meeting', service.url);
    console.log('meetingStatus resolved:', JSON.stringify(status));
    console.log(`file size: ${fs.statSync(file).size} bytes`);
  } finally {
    await service.close();
  }
}

main().catch((e) => {
  console.error(`upload demo failed: ${e.message}`);
  process.exit(1);
});
