'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, startService } = require('./support/service');

const addon = loadAddon();

test('meetingStatus: request, query encoding and credential placement', async () => {
  const service = await startService({ respond: () => ({ status: 200, body: 'new' }) });
  try {
    const cases = [
      {
        args: ['key 1+/&=é', 'a b&c/é?#', service.url],
        query: 'meeting_id=a+b%26c%2F%C3%A9%3F%23&api_key=key+1%2B%2F%26%3D%C3%A9',
        auth: undefined,
      },
      { args: ['', 'm-1', service.url + '//'], query: 'meeting_id=m-1&api_key=', auth: undefined },
      { args: ['ignored', 'm-2', service.url, 'tok-2'], query: 'meeting_id=m-2', auth: 'Bearer tok-2' },
      { args: ['k-3', 'm-3', service.url, null], query: 'meeting_id=m-3&api_key=k-3', auth: undefined },
      { args: ['k-4', 'm-4', service.url, undefined], query: 'meeting_id=m-4&api_key=k-4', auth: undefined },
      { args: ['k-5', '*-._~', service.url], query: 'meeting_id=*-._%7E&api_key=k-5', auth: undefined },
    ];
    for (const c of cases) {
      service.requests.length = 0;
      const result = await addon.meetingStatus(...c.args);
      assert.deepEqual(result, { meetingId: c.args[1], status: 'new', ready: true });
      assert.equal(service.requests.length, 1);
      const [rec] = service.requests;
      assert.equal(rec.method, 'GET');
      assert.equal(rec.path, '/api/meeting/status');
      assert.equal(rec.rawQuery, c.query);
      assert.equal(rec.headers.authorization, c.auth);
    }
  } finally {
    await service.close();
  }
});

test('meetingStatus: status text and ready flag', async () => {
  let body = '';
  const service = await startService({ respond: () => ({ status: 200, body }) });
  try {
    const cases = [
      ['processed\n', 'processed', true],
      ['new', 'new', true],
      ['\u2003\u00a0new\u3000\r\n', 'new', true],
      ['Processed', 'Processed', false],
      ['"new"', '"new"', false],
      ['processing', 'processing', false],
      ['', '', false],
      [' \t\n', '', false],
      ['new processed', 'new processed', false],
    ];
    for (const [reply, status, ready] of cases) {
      body = reply;
      assert.deepEqual(await addon.meetingStatus('k', 'm', service.url),
        { meetingId: 'm', status, ready }, JSON.stringify(reply));
    }
  } finally {
    await service.close();
  }
});

test('meetingStatus: failing statuses reject with the status and the body', async () => {
  let reply;
  const service = await startService({ respond: () => reply });
  try {
    for (const status of [401, 403, 404, 500, 302]) {
      reply = { status, body: ` body of ${status}\n` };
      await assert.rejects(addon.meetingStatus('k', 'm', service.url), {
        code: 'GenericFailure',
        message: `Server error: HTTP ${status}  body of ${status}\n`,
      });
    }
  } finally {
    await service.close();
  }
});

test('validateApiKey: request, credential placement and results', async () => {
  let reply;
  const service = await startService({ respond: () => reply });
  try {
    const cases = [
      { reply: { status: 200, body: '{"workspace":{"name":"Team Ö"}}' }, result: { valid: true, workspaceName: 'Team Ö' } },
      { reply: { status: 200, body: 'not json' }, result: { valid: true } },
      { reply: { status: 200, body: '{"workspace":{"name":5}}' }, result: { valid: true } },
      { reply: { status: 200, body: '{"workspace":["name"]}' }, result: { valid: true } },
      { reply: { status: 200, body: '' }, result: { valid: true } },
      { reply: { status: 204 }, result: { valid: true } },
      { reply: { status: 401, body: 'no' }, result: { valid: false } },
      { reply: { status: 403, body: 'no' }, result: { valid: false } },
      { reply: { status: 402, body: 'pay' }, error: 'Server error: HTTP 402 pay' },
      { reply: { status: 500, body: '' }, error: 'Server error: HTTP 500 ' },
    ];
    for (const c of cases) {
      reply = c.reply;
      const call = addon.validateApiKey('key 1', service.url);
      if (c.error) {
        await assert.rejects(call, { code: 'GenericFailure', message: c.error });
      } else {
        const result = await call;
        assert.deepEqual(result, c.result);
        assert.deepEqual(Object.keys(result), Object.keys(c.result));
      }
    }
    for (const rec of service.requests) {
      assert.equal(rec.method, 'GET');
      assert.equal(rec.path, '/api/workspaces/active/all-meetings');
      assert.equal(rec.rawQuery, 'page=0&perPage=1&api_key=key+1');
      assert.equal(rec.headers.authorization, undefined);
    }

    service.requests.length = 0;
    reply = { status: 200, body: '{"workspace":{"name":"W"}}' };
    assert.deepEqual(await addon.validateApiKey('key 1', service.url + '/', 'tok'), { valid: true, workspaceName: 'W' });
    assert.equal(service.requests[0].rawQuery, 'page=0&perPage=1');
    assert.equal(service.requests[0].path, '/api/workspaces/active/all-meetings');
    assert.equal(service.requests[0].headers.authorization, 'Bearer tok');
  } finally {
    await service.close();
  }
});

test('a reply body cut short', async () => {
  // Headers promise more bytes than arrive: the status call fails as a network error, the
  // validation call still judges by the status.
  const service = await startService({
    respond: (rec, res) => {
      res.writeHead(rec.path === '/api/meeting/status' ? 200 : 404, { 'content-length': '100' });
      res.write('partial');
      setTimeout(() => res.socket.destroy(), 20);
    },
  });
  try {
    await assert.rejects(addon.meetingStatus('k', 'm', service.url),
      (e) => e.code === 'GenericFailure' && e.message.startsWith('Network error: '));
    await assert.rejects(addon.validateApiKey('k', service.url),
      { code: 'GenericFailure', message: 'Server error: HTTP 404 ' });
  } finally {
    await service.close();
  }
});

test('a 3xx reply without a location that breaks off is judged by its status', async () => {
  // No redirect to follow: the reply is the answer, and its unreadable body counts as empty.
  // One with a location is followed; a target that cannot be reached stays a network error.
  let status;
  let headers;
  const service = await startService({
    respond: (rec, res) => {
      res.writeHead(status, { 'content-length': '100', ...headers });
      res.write('partial');
      setTimeout(() => res.socket.destroy(), 20);
    },
  });
  const closed = await startService();
  const closedUrl = closed.url;
  await closed.close();
  try {
    const cases = [
      { status: 300, headers: {}, message: 'Server error: HTTP 300 ' },
      { status: 305, headers: {}, message: 'Server error: HTTP 305 ' },
      { status: 302, headers: {}, message: 'Server error: HTTP 302 ' },
      { status: 302, headers: { location: `${closedUrl}/elsewhere` }, message: /^Network error: / },
    ];
    for (const c of cases) {
      status = c.status;
      headers = c.headers;
      for (const call of [() => addon.meetingStatus('k', 'm', service.url), () => addon.validateApiKey('k', service.url)]) {
        await assert.rejects(call(), (e) => e.code === 'GenericFailure' &&
          (c.message instanceof RegExp ? c.message.test(e.message) : e.message === c.message),
        `${c.status} ${JSON.stringify(c.headers)}`);
      }
    }
  } finally {
    await service.close();
  }
});
