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
    let dataChunks = 0;
    let sent = 0;
    for (const rec of service.requests) {
      const bytes = rec.file ? rec.file.data.length : 0;
      let what = '';
      if (rec.field) {
        const n = Number(rec.field('chunk_number')) + 1;
        const total = rec.field('chunk_total');
        // The last request of an upload carries no file data: it asks the service to assemble
        // the chunks into the meeting.
        what = bytes > 0 ? `chunk ${n} of ${total}, ${bytes} bytes of the file`
          : `chunk ${n} of ${total}, the closing request (no file data)`;
        if (bytes > 0) dataChunks += 1;
        sent += bytes;
      }
      console.log(`service saw: ${rec.method} ${rec.path} ${what}`.trimEnd());
    }
    console.log('uploadFile resolved:', JSON.stringify(result));
    const status = await addon.meetingStatus('demo-key', 'demo-meeting', service.url);
    console.log('meetingStatus resolved:', JSON.stringify(status));
    const size = fs.statSync(file).size;
    const whole = sent === size ? 'the whole file' : `only ${sent} of its ${size} bytes`;
    // The addon counts the closing request as a chunk too (chunksUploaded, chunkTotal).
    const chunks = service.requests.filter((rec) => rec.field).length;
    console.log(`=> The addon uploaded ${whole} (${size} bytes) in ${chunks} chunk request(s) ` +
      `(chunksUploaded ${result.chunksUploaded} of chunkTotal ${result.chunkTotal}): ` +
      `${dataChunks} carrying the file's bytes, then the closing request, which carries none; ` +
      `the service named the meeting ${JSON.stringify(result.meetingId ?? result)}, ` +
      `and its status call answered ${JSON.stringify(status)}.`);
  } finally {
    await service.close();
  }
}

main().catch((e) => {
  console.error(`upload demo failed: ${e.message}`);
  process.exit(1);
});
