'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon, startService, tempDir, makeFile, baseOptions, MiB } = require('./support/service');

const addon = loadAddon();
const dir = tempDir();
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const finalizeReply = (body) => (rec) => {
  const closing = rec.field('chunk_number') === String(Number(rec.field('chunk_total')) - 1);
  return closing ? { status: 200, body } : { status: 200, body: 'accepted' };
};

test('form parts are sent in order with their values', async () => {
  const service = await startService({ respond: finalizeReply('{"meeting_id":"m-9"}') });
  try {
    const file = makeFile(dir, 'order.m4a', 10, Buffer.from('0123456789'));
    const cases = [
      {
        extra: { apiKey: 'key-1', templateName: 'standup', speakersNumber: 3 },
        names: ['chunk_number', 'chunk_total', 'id', 'meeting_id', 'filename', 'title', 'localTime',
          'api_key', 'template_name', 'speakers_number', 'from_desktop', 'file'],
        auth: undefined,
      },
      {
        extra: { apiKey: 'key-1', bearerToken: 'tok-1' },
        names: ['chunk_number', 'chunk_total', 'id', 'meeting_id', 'filename', 'title', 'localTime',
          'from_desktop', 'file'],
        auth: 'Bearer tok-1',
      },
      {
        extra: {},
        names: ['chunk_number', 'chunk_total', 'id', 'meeting_id', 'filename', 'title', 'localTime',
          'from_desktop', 'file'],
        auth: undefined,
      },
    ];
    for (const c of cases) {
      service.requests.length = 0;
      const result = await addon.uploadFile(file, baseOptions(service, c.extra));
      assert.deepEqual(result, { meetingId: 'm-9', chunksUploaded: 2, chunkTotal: 2 });
      assert.equal(service.requests.length, 2);
      for (const [index, rec] of service.requests.entries()) {
        assert.equal(rec.method, 'POST');
        assert.equal(rec.path, '/api/video');
        assert.deepEqual(rec.parts.map((p) => p.name), c.names);
        assert.equal(rec.headers.authorization, c.auth);
        assert.equal(rec.field('chunk_number'), String(index));
        assert.equal(rec.field('chunk_total'), '2');
        assert.equal(rec.field('id'), 'file-1');
        assert.equal(rec.field('meeting_id'), 'meeting-1');
        assert.equal(rec.field('filename'), 'recording.m4a');
        assert.equal(rec.field('title'), 'Weekly sync');
        assert.equal(rec.field('localTime'), '2026-12-17T10:00:00+01:00');
        assert.equal(rec.field('from_desktop'), 'true');
        if (c.extra.speakersNumber !== undefined) {
          assert.equal(rec.field('api_key'), 'key-1');
          assert.equal(rec.field('template_name'), 'standup');
          assert.equal(rec.field('speakers_number'), '3');
        }
        assert.equal(rec.file.filename, 'recording.m4a');
        assert.equal(rec.file.headers['content-type'], undefined);
        for (const p of rec.parts.slice(0, -1)) assert.equal(p.filename, undefined);
      }
      assert.equal(service.requests[0].file.text, '0123456789');
      assert.equal(service.requests[1].file.data.length, 0);
    }
  } finally {
    await service.close();
  }
});

test('chunk plan: chunk sizes and totals follow the file size', async () => {
  const service = await startService({ respond: finalizeReply('meeting_id=plan') });
  try {
    const cases = [
      { size: 1, sizes: [1, 0] },
      { size: 2 * MiB, sizes: [MiB, MiB, 0] },
      { size: 2 * MiB + 2, sizes: [MiB + 1, MiB + 1, 0] },
      { size: 2 * MiB + 3, sizes: [MiB + 2, MiB + 1, 0] },
      { size: 40 * MiB, sizes: [20 * MiB, 20 * MiB, 0] },
      { size: 40 * MiB + 2, sizes: [20 * MiB, 20 * MiB, 2, 0] },
      { size: 45 * MiB, sizes: [20 * MiB, 20 * MiB, 5 * MiB, 0] },
      { size: 100 * MiB, sizes: [20 * MiB, 20 * MiB, 20 * MiB, 20 * MiB, 20 * MiB, 0] },
    ];
    for (const c of cases) {
      service.requests.length = 0;
      const file = makeFile(dir, `plan-${c.size}.bin`, c.size);
      const result = await addon.uploadFile(file, baseOptions(service));
      const total = c.sizes.length;
      assert.deepEqual(result, { meetingId: 'plan', chunksUploaded: total, chunkTotal: total }, `size ${c.size}`);
      assert.deepEqual(service.requests.map((r) => r.file.data.length), c.sizes, `size ${c.size}`);
      assert.deepEqual(service.requests.map((r) => r.field('chunk_number')),
        c.sizes.map((_, i) => String(i)));
      assert.ok(service.requests.every((r) => r.field('chunk_total') === String(total)));
      fs.rmSync(file);
    }
  } finally {
    await service.close();
  }
});

test('chunk bytes are the file bytes in order', async () => {
  const service = await startService({ respond: finalizeReply('meeting_id=bytes') });
  try {
    const content = crypto.randomBytes(5 * MiB + 7);
    const file = makeFile(dir, 'random.bin', content.length, content);
    await addon.uploadFile(file, baseOptions(service));
    const sent = Buffer.concat(service.requests.map((r) => r.file.data));
    assert.ok(sent.equals(content));
  } finally {
    await service.close();
  }
});

test('resume starts at the given chunk', async () => {
  const service = await startService({ respond: finalizeReply('{"meeting_id":"resumed","user_id":"u-1"}') });
  try {
    const content = crypto.randomBytes(5 * MiB); // chunk size 2.5 MiB, chunk total 3
    const file = makeFile(dir, 'resume.bin', content.length, content);
    const half = content.length / 2;
    const cases = [
      { startChunk: 1, indices: ['1', '2'], bytes: [content.subarray(half), Buffer.alloc(0)] },
      { startChunk: 2, indices: ['2'], bytes: [Buffer.alloc(0)] },
      { startChunk: 2.7, indices: ['2'], bytes: [Buffer.alloc(0)] },
      { startChunk: 0, indices: ['0', '1', '2'], bytes: [content.subarray(0, half), content.subarray(half), Buffer.alloc(0)] },
    ];
    for (const c of cases) {
      service.requests.length = 0;
      const result = await addon.uploadFile(file, baseOptions(service, { startChunk: c.startChunk }));
      assert.deepEqual(result, { meetingId: 'resumed', userId: 'u-1', chunksUploaded: 3, chunkTotal: 3 });
      assert.deepEqual(service.requests.map((r) => r.field('chunk_number')), c.indices);
      service.requests.forEach((r, i) => assert.ok(r.file.data.equals(c.bytes[i]), `chunk ${c.indices[i]}`));
    }

    const big = makeFile(dir, 'resume-100.bin', 100 * MiB);
    service.requests.length = 0;
    await addon.uploadFile(big, baseOptions(service, { startChunk: 2 }));
    assert.deepEqual(service.requests.map((r) => r.field('chunk_number')), ['2', '3', '4', '5']);
    assert.deepEqual(service.requests.map((r) => r.file.data.length), [20 * MiB, 20 * MiB, 20 * MiB, 0]);
    fs.rmSync(big);
  } finally {
    await service.close();
  }
});

test('refused before any request: empty file, start beyond the plan, unreadable file', async () => {
  const service = await startService();
  try {
    const small = makeFile(dir, 'small.bin', 3, Buffer.from('abc'));
    const cases = [
      { file: makeFile(dir, 'empty.bin', 0), extra: {}, message: 'Invalid response: empty file' },
      { file: small, extra: { startChunk: 2 }, message: 'Invalid response: upload loop ended without finalize' },
      // -1 is taken as 4294967295: far beyond the plan. The seek to that offset may already be
      // refused by the file system.
      {
        file: small,
        extra: { startChunk: -1 },
        message: /^(Invalid response: upload loop ended without finalize|IO error: Invalid argument)$/,
      },
      { file: path.join(dir, 'missing.bin'), extra: {}, message: 'IO error: No such file or directory' },
      { file: dir, extra: {}, message: 'IO error: Is a directory' },
    ];
    for (const c of cases) {
      await assert.rejects(addon.uploadFile(c.file, baseOptions(service, c.extra)),
        (e) => e instanceof Error && e.code === 'GenericFailure' &&
          (c.message instanceof RegExp ? c.message.test(e.message) : e.message === c.message));
    }
    assert.equal(service.requests.length, 0);
  } finally {
    await service.close();
  }
});

test('a file that changes during the upload fails and sends no closing request', async () => {
  const size = MiB + MiB / 2; // two data chunks and the closing request
  const changes = [
    ['truncated to nothing', (file) => fs.truncateSync(file, 0)],
    ['overwritten in place', (file) => fs.writeFileSync(file, Buffer.alloc(size, 2))],
    ['grown', (file) => fs.appendFileSync(file, 'x')],
  ];
  for (const [name, change] of changes) {
    const file = makeFile(dir, 'changing.bin', size, Buffer.alloc(size, 1));
    // A modification time well in the past, so that any write afterwards shows.
    fs.utimesSync(file, 1e9, 1e9);
    const service = await startService({
      respond: () => {
        change(file);
        return { status: 200, body: 'accepted' };
      },
    });
    try {
      await assert.rejects(addon.uploadFile(file, baseOptions(service)),
        { code: 'GenericFailure', message: 'IO error: file changed during upload' }, name);
      assert.equal(service.requests.length, 1, name);
    } finally {
      await service.close();
    }
  }
});

test('reply statuses end the upload with their texts', async () => {
  const cases = [
    [402, 'Your free minutes are over'],
    [409, 'File is already uploaded'],
    [414, 'File size exceeds 3 GB'],
    [415, 'Unsupported file type'],
    [426, 'Not enough minutes to process file'],
    [432, 'Upgrade to Tavo or Vorna to upload files over 1 GB'],
    [433, 'Recording too short (under 5 seconds)'],
    [500, 'Server error: HTTP 500  spaced body\n'],
    [401, 'Server error: HTTP 401  spaced body\n'],
    [404, 'Server error: HTTP 404  spaced body\n'],
  ];
  const file = makeFile(dir, 'status.bin', 3 * MiB);
  for (const onClosing of [false, true]) {
    for (const [status, message] of cases) {
      const service = await startService({
        respond: (rec) => {
          const closing = rec.field('chunk_number') === '2';
          return closing === onClosing ? { status, body: ' spaced body\n' } : { status: 200 };
        },
      });
      try {
        await assert.rejects(addon.uploadFile(file, baseOptions(service)),
          { code: 'GenericFailure', message });
        // Nothing is sent after the failing request.
        assert.equal(service.requests.length, onClosing ? 3 : 1, `${status}`);
      } finally {
        await service.close();
      }
    }
  }
});

test('a data chunk is accepted whatever its 2xx body', async () => {
  const bodies = ['', 'not json', '{"meeting_id":"ignored"}'];
  const statuses = [200, 201, 204, 299];
  let n = 0;
  const service = await startService({
    respond: (rec) => {
      if (rec.field('chunk_number') === '1') return { status: 200, body: 'meeting_id=done' };
      n += 1;
      const status = statuses[n % statuses.length];
      return { status, body: status === 204 ? undefined : bodies[n % bodies.length] };
    },
  });
  try {
    const file = makeFile(dir, 'accept.bin', 10, Buffer.from('abcdefghij'));
    for (let i = 0; i < statuses.length; i += 1) {
      const result = await addon.uploadFile(file, baseOptions(service));
      assert.equal(result.meetingId, 'done');
    }
  } finally {
    await service.close();
  }
});

test('closing reply forms', async () => {
  const cases = [
    { body: '{"meeting_id":"m1","user_id":"u1"}', result: { meetingId: 'm1', userId: 'u1' } },
    { body: '{"meeting_id":"m2","user_id":null,"other":[1,2]}\n', result: { meetingId: 'm2' } },
    { body: 'uploaded meeting_id=abc-123 ok', result: { meetingId: 'abc-123' } },
    { body: 'x\u2003meeting_id=q1\u00a0y', result: { meetingId: 'q1' } },
    { body: 'meeting_id=', result: { meetingId: '' } },
    {
      body: '{"user_id":"u2","note":"see meeting_id=xyz here"}',
      result: { meetingId: 'xyz', userId: 'u2' },
    },
    // The word is taken as it stands, punctuation included.
    { body: '{"user_id":"u8","note":"x meeting_id=w8"}', result: { meetingId: 'w8"}', userId: 'u8' } },
    { body: '{"user_id":"u3","note":"a meeting_id=m3 b"}', result: { meetingId: 'm3', userId: 'u3' } },
    // Unreadable as the closing object (trailing text, repeated member, wrong type): the word
    // scan still runs, without a user id.
    { body: '{"user_id":"u4"} meeting_id=m4', result: { meetingId: 'm4' } },
    { body: '{"user_id":"u5","user_id":"u6","x":" meeting_id=m5 "}', result: { meetingId: 'm5' } },
    { body: '{"meeting_id":5,"user_id":"u7","x":" meeting_id=m6 "}', result: { meetingId: 'm6' } },
    { body: '{"meeting_id":null}', error: 'Invalid response: no meeting_id in finalize response: {"meeting_id":null}' },
    { body: '', error: 'Invalid response: no meeting_id in finalize response: ' },
    { body: 'xmeeting_id=no', error: 'Invalid response: no meeting_id in finalize response: xmeeting_id=no' },
  ];
  let body = '';
  const service = await startService({
    respond: (rec) => (rec.field('chunk_number') === '1' ? { status: 200, body } : { status: 200 }),
  });
  try {
    const file = makeFile(dir, 'closing.bin', 1, Buffer.from('z'));
    for (const c of cases) {
      body = c.body;
      const call = addon.uploadFile(file, baseOptions(service));
      if (c.error) {
        await assert.rejects(call, { code: 'GenericFailure', message: c.error }, c.body);
      } else {
        assert.deepEqual(await call, { ...c.result, chunksUploaded: 2, chunkTotal: 2 }, c.body);
      }
    }
  } finally {
    await service.close();
  }
});

test('trailing slashes of the base URL are removed before the path', async () => {
  const service = await startService({ respond: finalizeReply('meeting_id=s') });
  try {
    const file = makeFile(dir, 'slash.bin', 1, Buffer.from('s'));
    const cases = [
      [service.url + '///', '/api/video'],
      [service.url, '/api/video'],
      [service.url + '/prefix//', '/prefix/api/video'],
    ];
    for (const [base, expected] of cases) {
      service.requests.length = 0;
      await addon.uploadFile(file, baseOptions(service, { backendUrl: base }));
      assert.deepEqual(service.requests.map((r) => r.url), [expected, expected]);
    }
  } finally {
    await service.close();
  }
});

test('a file name with quotes and line breaks cannot break out of its part header', async () => {
  const service = await startService({ respond: finalizeReply('meeting_id=f') });
  try {
    const file = makeFile(dir, 'name.bin', 4, Buffer.from('data'));
    const filename = 'a"b\r\nX-Injected: yes\r\n\r\nc.m4a';
    await addon.uploadFile(file, baseOptions(service, { filename }));
    const first = service.requests[0];
    assert.deepEqual(first.parts.map((p) => p.name).at(-1), 'file');
    assert.equal(first.file.filename, 'a%22b%0D%0AX-Injected: yes%0D%0A%0D%0Ac.m4a');
    assert.equal(first.file.headers['x-injected'], undefined);
    assert.equal(first.file.text, 'data');
    // The text field carries the name unchanged.
    assert.equal(first.field('filename'), filename);
  } finally {
    await service.close();
  }
});

test('two uploads run at the same time and settle independently', async () => {
  let releaseFirst;
  const firstHeld = new Promise((resolve) => { releaseFirst = resolve; });
  const service = await startService({
    respond: async (rec) => {
      if (rec.field('id') === 'slow' && rec.field('chunk_number') === '0') await firstHeld;
      return rec.field('chunk_number') === '1'
        ? { status: 200, body: `meeting_id=${rec.field('id')}` } : { status: 200 };
    },
  });
  try {
    const file = makeFile(dir, 'pair.bin', 1, Buffer.from('p'));
    let slowDone = false;
    const slow = addon.uploadFile(file, baseOptions(service, { fileId: 'slow' }))
      .then((r) => { slowDone = true; return r; });
    // Wait until the slow upload's first request is held by the service.
    while (!service.requests.some((r) => r.field('id') === 'slow')) {
      await new Promise((r) => setTimeout(r, 10));
    }
    const fast = await addon.uploadFile(file, baseOptions(service, { fileId: 'fast' }));
    assert.equal(fast.meetingId, 'fast');
    assert.equal(slowDone, false);
    releaseFirst();
    assert.equal((await slow).meetingId, 'slow');
  } finally {
    await service.close();
  }
});

test('a reply body that cannot be read counts as empty', async () => {
  // Each reply promises 100 bytes and breaks off after a few.
  const cut = (status, text) => (rec, res) => {
    res.writeHead(status, { 'content-length': '100' });
    res.write(text);
    setTimeout(() => res.socket.destroy(), 20);
  };
  const cases = [
    // A data chunk is still accepted; the closing reply reads as empty text.
    { data: cut(200, 'partial'), closing: cut(200, 'meeting_id=lost'), message: 'Invalid response: no meeting_id in finalize response: ' },
    { data: cut(500, 'partial'), message: 'Server error: HTTP 500 ' },
    { data: cut(409, 'partial'), message: 'File is already uploaded' },
  ];
  const file = makeFile(dir, 'cut.bin', 10, Buffer.from('0123456789'));
  for (const c of cases) {
    const service = await startService({
      respond: (rec, res) => (rec.field('chunk_number') === '0' ? c.data : c.closing)(rec, res),
    });
    try {
      await assert.rejects(addon.uploadFile(file, baseOptions(service)), { code: 'GenericFailure', message: c.message });
      assert.equal(service.requests.length, c.closing ? 2 : 1);
    } finally {
      await service.close();
    }
  }
});
