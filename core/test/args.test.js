'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, startService, tempDir, makeFile } = require('./support/service');

const addon = loadAddon();

test('exports in order, with the two capability constants', () => {
  assert.deepEqual(Object.keys(addon),
    ['uploadFile', 'meetingStatus', 'SUPPORTS_BEARER', 'validateApiKey', 'SUPPORTS_ATTEMPT_IDS']);
  assert.equal(addon.SUPPORTS_BEARER, true);
  assert.equal(addon.SUPPORTS_ATTEMPT_IDS, true);
  for (const name of ['uploadFile', 'meetingStatus', 'validateApiKey']) {
    assert.equal(typeof addon[name], 'function');
    assert.equal(addon[name].name, name);
  }
});

const full = {
  fileId: 'f', meetingId: 'm', filename: 'x.m4a', title: 't', localTime: 'l',
};
const without = (name) => Object.fromEntries(Object.entries(full).filter(([k]) => k !== name));

// Each case throws synchronously; `message` is exact, `suffix` checks the end of the message.
const throwing = [
  { call: () => addon.uploadFile(), code: 'StringExpected' },
  { call: () => addon.uploadFile(42, full), code: 'StringExpected' },
  { call: () => addon.uploadFile(null, full), code: 'StringExpected' },
  { call: () => addon.uploadFile('p'), code: 'ObjectExpected', message: 'Failed to get property with field `fileId` on JsUploadOptions.fileId' },
  { call: () => addon.uploadFile('p', null), code: 'ObjectExpected', message: 'Failed to get property with field `fileId` on JsUploadOptions.fileId' },
  { call: () => addon.uploadFile('p', {}), code: 'InvalidArg', message: 'Missing field `fileId`' },
  { call: () => addon.uploadFile('p', 5), code: 'InvalidArg', message: 'Missing field `fileId`' },
  { call: () => addon.uploadFile('p', 'text'), code: 'InvalidArg', message: 'Missing field `fileId`' },
  { call: () => addon.uploadFile('p', without('meetingId')), code: 'InvalidArg', message: 'Missing field `meetingId`' },
  { call: () => addon.uploadFile('p', without('filename')), code: 'InvalidArg', message: 'Missing field `filename`' },
  { call: () => addon.uploadFile('p', without('title')), code: 'InvalidArg', message: 'Missing field `title`' },
  { call: () => addon.uploadFile('p', { ...full, title: undefined }), code: 'InvalidArg', message: 'Missing field `title`' },
  { call: () => addon.uploadFile('p', without('localTime')), code: 'InvalidArg', message: 'Missing field `localTime`' },
  { call: () => addon.uploadFile('p', { ...full, title: null }), code: 'StringExpected', suffix: ' on JsUploadOptions.title' },
  { call: () => addon.uploadFile('p', { ...full, fileId: 7 }), code: 'StringExpected', suffix: ' on JsUploadOptions.fileId' },
  // The first failing member wins, in the order the members are read.
  { call: () => addon.uploadFile('p', { ...full, fileId: 7, title: null }), code: 'StringExpected', suffix: ' on JsUploadOptions.fileId' },
  { call: () => addon.uploadFile('p', { ...without('title'), fileId: 7 }), code: 'StringExpected', suffix: ' on JsUploadOptions.fileId' },
  { call: () => addon.uploadFile('p', { ...full, apiKey: null }), code: 'StringExpected', suffix: ' on JsUploadOptions.apiKey' },
  { call: () => addon.uploadFile('p', { ...full, bearerToken: 1 }), code: 'StringExpected', suffix: ' on JsUploadOptions.bearerToken' },
  { call: () => addon.uploadFile('p', { ...full, startChunk: '2' }), code: 'NumberExpected', suffix: ' on JsUploadOptions.startChunk' },
  { call: () => addon.uploadFile('p', { ...full, startChunk: null }), code: 'NumberExpected', suffix: ' on JsUploadOptions.startChunk' },
  { call: () => addon.uploadFile('p', { ...full, startChunk: 2n }), code: 'NumberExpected', suffix: ' on JsUploadOptions.startChunk' },
  { call: () => addon.uploadFile('p', { ...full, backendUrl: {} }), code: 'StringExpected', suffix: ' on JsUploadOptions.backendUrl' },
  { call: () => addon.uploadFile('p', { ...full, templateName: false }), code: 'StringExpected', suffix: ' on JsUploadOptions.templateName' },
  { call: () => addon.uploadFile('p', { ...full, speakersNumber: null }), code: 'NumberExpected', suffix: ' on JsUploadOptions.speakersNumber' },
  { call: () => addon.meetingStatus(), code: 'StringExpected' },
  { call: () => addon.meetingStatus('k'), code: 'StringExpected' },
  { call: () => addon.meetingStatus(null, 'm'), code: 'StringExpected' },
  { call: () => addon.meetingStatus('k', 'm', 5), code: 'StringExpected' },
  { call: () => addon.meetingStatus('k', 'm', 'http://127.0.0.1:9', {}), code: 'StringExpected' },
  { call: () => addon.validateApiKey(), code: 'StringExpected' },
  { call: () => addon.validateApiKey(undefined, 'http://127.0.0.1:9'), code: 'StringExpected' },
  { call: () => addon.validateApiKey('k', true), code: 'StringExpected' },
  { call: () => addon.validateApiKey('k', 'http://127.0.0.1:9', 7), code: 'StringExpected' },
];

test('bad arguments throw synchronously with a code and never return a Promise', () => {
  for (const [i, c] of throwing.entries()) {
    let returned;
    let thrown;
    try {
      returned = c.call();
    } catch (e) {
      thrown = e;
    }
    assert.equal(returned, undefined, `case ${i} returned a value`);
    assert.ok(thrown instanceof Error, `case ${i} did not throw an Error`);
    assert.equal(thrown.code, c.code, `case ${i}: ${thrown.message}`);
    if (c.message) assert.equal(thrown.message, c.message, `case ${i}`);
    if (c.suffix) assert.ok(thrown.message.endsWith(c.suffix), `case ${i}: ${thrown.message}`);
  }
});

test('wrong-type messages name the received value and the expected type', () => {
  const cases = [
    [() => addon.uploadFile(), /string/, /undefined/],
    [() => addon.uploadFile('p', { ...full, title: null }), /string/, /null/],
    [() => addon.uploadFile('p', { ...full, startChunk: '2' }), /number/, /"2"/],
    [() => addon.meetingStatus(12, 'm'), /string/, /12/],
  ];
  for (const [call, expected, received] of cases) {
    assert.throws(call, (e) => expected.test(e.message) && received.test(e.message));
  }
});

test('a throwing getter on the options object propagates its own error', () => {
  const options = { ...full };
  Object.defineProperty(options, 'title', { get() { throw new RangeError('from getter'); }, enumerable: true });
  assert.throws(() => addon.uploadFile('p', options), { name: 'RangeError', message: 'from getter' });
});

test('numbers are taken as ToUint32 takes them', async () => {
  const service = await startService({
    respond: (rec) => (rec.field('chunk_number') === '1' ? { status: 200, body: 'meeting_id=n' } : { status: 200 }),
  });
  const dir = tempDir();
  try {
    const file = makeFile(dir, 'n.bin', 1, Buffer.from('n'));
    const cases = [
      [3, '3'], [2.7, '2'], [-1, '4294967295'], [-2.5, '4294967294'], [2 ** 32 + 5, '5'],
      [2 ** 53, '0'], [NaN, '0'], [Infinity, '0'], [-0, '0'],
    ];
    for (const [value, sent] of cases) {
      service.requests.length = 0;
      await addon.uploadFile(file, {
        ...full, backendUrl: service.url, speakersNumber: value,
      });
      assert.equal(service.requests[0].field('speakers_number'), sent, String(value));
    }
  } finally {
    await service.close();
    require('node:fs').rmSync(dir, { recursive: true, force: true });
  }
});

test('optional members: undefined is absent, extra members and arguments are ignored', async () => {
  const service = await startService({
    respond: (rec) => {
      if (!rec.parts) return { status: 200, body: 'new' };
      return rec.field('chunk_number') === '1' ? { status: 200, body: 'meeting_id=o' } : { status: 200 };
    },
  });
  const dir = tempDir();
  try {
    const file = makeFile(dir, 'o.bin', 1, Buffer.from('o'));
    const result = await addon.uploadFile(file, {
      ...full,
      backendUrl: service.url,
      apiKey: undefined,
      bearerToken: undefined,
      startChunk: undefined,
      templateName: undefined,
      speakersNumber: undefined,
      unknownMember: 5,
    }, 'extra argument');
    assert.deepEqual(Object.keys(result), ['meetingId', 'chunksUploaded', 'chunkTotal']);
    assert.deepEqual(service.requests[0].parts.map((p) => p.name),
      ['chunk_number', 'chunk_total', 'id', 'meeting_id', 'filename', 'title', 'localTime', 'from_desktop', 'file']);
    assert.deepEqual(await addon.meetingStatus('k', 'm', service.url, undefined, 'extra'),
      { meetingId: 'm', status: 'new', ready: true });
    assert.equal(service.requests.at(-1).rawQuery, 'meeting_id=m&api_key=k');
  } finally {
    await service.close();
    require('node:fs').rmSync(dir, { recursive: true, force: true });
  }
});
