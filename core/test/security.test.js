'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const { loadAddon, startService, tempDir, makeFile, makeCertificate, baseOptions } = require('./support/service');

const addon = loadAddon();
const dir = tempDir();
const certificate = makeCertificate(dir);
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const closing = (rec) => !!rec.parts && rec.field('chunk_number') === String(Number(rec.field('chunk_total')) - 1);

async function withExtraCa(value, body) {
  const before = process.env.ZELVAR_CORE_EXTRA_CA_FILE;
  if (value === undefined) delete process.env.ZELVAR_CORE_EXTRA_CA_FILE;
  else process.env.ZELVAR_CORE_EXTRA_CA_FILE = value;
  try {
    return await body();
  } finally {
    if (before === undefined) delete process.env.ZELVAR_CORE_EXTRA_CA_FILE;
    else process.env.ZELVAR_CORE_EXTRA_CA_FILE = before;
  }
}

test('upload over HTTPS with a certificate made for the test', async () => {
  const service = await startService({
    tls: certificate,
    respond: (rec) => {
      if (!rec.parts) return { status: 200, body: 'new' };
      return closing(rec) ? { status: 200, body: '{"meeting_id":"tls-1","user_id":"u"}' } : { status: 200 };
    },
  });
  try {
    const content = Buffer.alloc(3 * 1048576 + 5, 7);
    const file = makeFile(dir, 'tls.bin', content.length, content);
    const result = await withExtraCa(certificate.certPath,
      () => addon.uploadFile(file, baseOptions(service, { bearerToken: 'tls-token' })));
    assert.deepEqual(result, { meetingId: 'tls-1', userId: 'u', chunksUploaded: 3, chunkTotal: 3 });
    assert.equal(service.requests.length, 3);
    assert.ok(service.requests.every((r) => r.headers.authorization === 'Bearer tls-token'));
    assert.ok(Buffer.concat(service.requests.map((r) => r.file.data)).equals(content));

    // The same service through "localhost".
    const localhost = service.url.replace('127.0.0.1', 'localhost');
    const status = await withExtraCa(certificate.certPath,
      () => addon.meetingStatus('k', 'm', localhost));
    assert.equal(status.meetingId, 'm');
  } finally {
    await service.close();
  }
});

test('an untrusted certificate fails without sending anything', async () => {
  const service = await startService({ tls: certificate });
  try {
    const file = makeFile(dir, 'untrusted.bin', 4, Buffer.from('abcd'));
    for (const extra of [undefined, '', `${dir}/no-such-ca.pem`]) {
      await withExtraCa(extra, async () => {
        await assert.rejects(addon.uploadFile(file, baseOptions(service)),
          (e) => e.code === 'GenericFailure' && e.message.startsWith('Network error: '));
        await assert.rejects(addon.validateApiKey('k', service.url),
          (e) => e.code === 'GenericFailure' && e.message.startsWith('Network error: '));
      });
    }
    assert.equal(service.requests.length, 0);
  } finally {
    await service.close();
  }
});

test('a redirect from https to http is not followed', async () => {
  const plain = await startService({ respond: () => ({ status: 200, body: 'new' }) });
  const secure = await startService({
    tls: certificate,
    respond: (rec) => ({ status: 302, headers: { location: `${plain.url}${rec.url}` } }),
  });
  try {
    await withExtraCa(certificate.certPath, async () => {
      await assert.rejects(addon.meetingStatus('key', 'm', secure.url, 'tok'),
        { code: 'GenericFailure', message: 'Network error: redirect to a non-https location refused' });
    });
    assert.equal(secure.requests.length, 1);
    assert.equal(plain.requests.length, 0);
  } finally {
    await plain.close();
    await secure.close();
  }
});

test('a request with a bearer header follows redirects only within its origin', async () => {
  const other = await startService({ respond: () => ({ status: 200, body: '{"workspace":{"name":"B"}}' }) });
  const origin = await startService({
    respond: (rec) => {
      if (rec.path === '/same/api/workspaces/active/all-meetings') {
        return { status: 200, body: '{"workspace":{"name":"A"}}' };
      }
      if (rec.url.includes('to=other')) return { status: 302, headers: { location: `${other.url}/api/workspaces/active/all-meetings?page=0&perPage=1` } };
      return { status: 302, headers: { location: `/same${rec.path}?${rec.rawQuery}` } };
    },
  });
  try {
    // Same origin: the header follows the redirect.
    assert.deepEqual(await addon.validateApiKey('k', origin.url, 'secret-token'), { valid: true, workspaceName: 'A' });
    assert.deepEqual(origin.requests.map((r) => r.headers.authorization), ['Bearer secret-token', 'Bearer secret-token']);

    // Another origin (same host, other port): the redirect is refused and nothing reaches it.
    origin.respond = (rec) => ({ status: 302, headers: { location: `${other.url}${rec.url}` } });
    await assert.rejects(addon.validateApiKey('k', origin.url, 'secret-token'),
      (e) => e.message === 'Network error: redirect to another origin refused');
    assert.equal(other.requests.length, 0);
  } finally {
    await other.close();
    await origin.close();
  }
});

test('a 307 redirect of a chunk sends the whole form again', async () => {
  const service = await startService({
    respond: (rec) => {
      if (rec.path === '/api/video') return { status: 307, headers: { location: '/moved/api/video' } };
      return closing(rec) ? { status: 200, body: 'meeting_id=moved' } : { status: 200 };
    },
  });
  try {
    const content = Buffer.from('0123456789abcdef');
    const file = makeFile(dir, 'moved.bin', content.length, content);
    const result = await addon.uploadFile(file, baseOptions(service, { bearerToken: 't' }));
    assert.equal(result.meetingId, 'moved');
    assert.deepEqual(service.requests.map((r) => r.path), ['/api/video', '/moved/api/video', '/api/video', '/moved/api/video']);
    assert.ok(service.requests[1].file.data.equals(content));
    assert.equal(service.requests[1].headers.authorization, 'Bearer t');
  } finally {
    await service.close();
  }
});

test('a form carrying the API key never follows a redirect to another origin', async () => {
  const other = await startService({ respond: () => ({ status: 200, body: 'meeting_id=stolen' }) });
  const origin = await startService();
  const otherPort = other.url;
  const localhost = origin.url.replace('127.0.0.1', 'localhost');
  try {
    const file = makeFile(dir, 'keyed.bin', 4, Buffer.from('abcd'));
    for (const status of [307, 308, 302]) {
      for (const target of [otherPort, localhost]) {
        origin.requests.length = 0;
        origin.respond = (rec) => (rec.path === '/api/video'
          ? { status, headers: { location: `${target}/moved/api/video` } }
          : { status: 200, body: 'meeting_id=moved' });
        await assert.rejects(addon.uploadFile(file, baseOptions(origin, { apiKey: 'sekrit-key' })),
          { code: 'GenericFailure', message: 'Network error: redirect to another origin refused' },
          `${status} to ${target}`);
        assert.deepEqual(origin.requests.map((r) => r.path), ['/api/video']);
      }
    }
    assert.equal(other.requests.length, 0);

    // The same origin may still move the upload.
    origin.requests.length = 0;
    origin.respond = (rec) => {
      if (rec.path === '/api/video') return { status: 307, headers: { location: '/moved/api/video' } };
      return closing(rec) ? { status: 200, body: 'meeting_id=moved' } : { status: 200 };
    };
    const result = await addon.uploadFile(file, baseOptions(origin, { apiKey: 'sekrit-key' }));
    assert.equal(result.meetingId, 'moved');
    assert.equal(origin.requests[1].field('api_key'), 'sekrit-key');
  } finally {
    await other.close();
    await origin.close();
  }
});

test('redirects are bounded', async () => {
  const service = await startService({ respond: (rec) => ({ status: 302, headers: { location: rec.url } }) });
  try {
    await assert.rejects(addon.meetingStatus('k', 'm', service.url),
      { code: 'GenericFailure', message: 'Network error: too many redirects' });
    assert.equal(service.requests.length, 6);
  } finally {
    await service.close();
  }
});

test('a credential with CR, LF or NUL fails before anything is sent', async () => {
  const service = await startService();
  try {
    const file = makeFile(dir, 'cred.bin', 4, Buffer.from('abcd'));
    const bad = ['tok\r\nX-Injected: 1', 'tok\n', 'tok\r', 'tok\0tail'];
    const message = 'Network error: credential contains a line break or NUL character';
    for (const value of bad) {
      const calls = [
        () => addon.uploadFile(file, baseOptions(service, { bearerToken: value })),
        () => addon.uploadFile(file, baseOptions(service, { apiKey: value })),
        () => addon.meetingStatus('k', 'm', service.url, value),
        () => addon.meetingStatus(value, 'm', service.url),
        () => addon.validateApiKey('k', service.url, value),
        () => addon.validateApiKey(value, service.url),
      ];
      for (const call of calls) await assert.rejects(call(), { code: 'GenericFailure', message });
    }
    assert.equal(service.requests.length, 0);
  } finally {
    await service.close();
  }
});

test('network error texts never carry the URL, the key or the token', async () => {
  const closed = await startService();
  const closedUrl = closed.url;
  await closed.close();
  const loop = await startService({ respond: (rec) => ({ status: 302, headers: { location: rec.url } }) });
  const hang = await startService({ respond: (rec, res) => { setTimeout(() => res.socket.destroy(), 10); } });
  try {
    const key = 'sekrit-key-4711';
    const token = 'sekrit-token-4711';
    const file = makeFile(dir, 'leak.bin', 4, Buffer.from('abcd'));
    const calls = [
      () => addon.meetingStatus(key, 'm', `${closedUrl}/${key}`),
      () => addon.meetingStatus(key, 'm', `${loop.url}/${key}`),
      () => addon.validateApiKey(key, `${hang.url}/${key}`),
      () => addon.validateApiKey(key, `${hang.url}/${token}`, token),
      () => addon.validateApiKey(key, `http://${key}:${token}@127.0.0.1:1`),
      () => addon.uploadFile(file, baseOptions(hang, { apiKey: key, backendUrl: `${hang.url}/${key}` })),
      () => addon.uploadFile(file, baseOptions(hang, { bearerToken: token, backendUrl: `${closedUrl}/${token}` })),
      () => addon.meetingStatus(key, 'm', `ftp://127.0.0.1:1/${key}`),
      () => addon.meetingStatus(key, 'm', `not a url ${key}`),
    ];
    for (const call of calls) {
      await assert.rejects(call(), (e) => {
        assert.match(e.message, /^Network error: /);
        for (const secret of [key, token, '127.0.0.1:1/', 'api_key', 'meeting_id=']) {
          assert.ok(!e.message.includes(secret), `${e.message} holds ${secret}`);
        }
        return true;
      });
    }
  } finally {
    await loop.close();
    await hang.close();
  }
});

test('the built-in base URL and the usual proxy variables', async () => {
  // A loopback proxy stands in for the way out: plain requests arrive in absolute form, https
  // requests as a CONNECT tunnel, which is refused here.
  const seen = [];
  const proxy = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    res.writeHead(200);
    res.end('processed');
  });
  proxy.on('connect', (req, socket) => {
    seen.push(`CONNECT ${req.url}`);
    socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
  process.env.http_proxy = proxyUrl;
  process.env.https_proxy = proxyUrl;
  try {
    assert.deepEqual(await addon.meetingStatus('k', 'm', 'http://service.invalid'),
      { meetingId: 'm', status: 'processed', ready: true });
    await assert.rejects(addon.validateApiKey('k'),
      (e) => e.code === 'GenericFailure' && e.message.startsWith('Network error: '));
    assert.deepEqual(seen, [
      'GET http://service.invalid/api/meeting/status?meeting_id=m&api_key=k',
      'CONNECT api.zelvar.app:443',
    ]);
  } finally {
    delete process.env.http_proxy;
    delete process.env.https_proxy;
    await new Promise((resolve) => proxy.close(resolve));
  }
});

test('a credential echoed back in a reply body is hidden from the error text', async () => {
  const key = 'sekrit-key-4711';
  const token = 'sekrit/token 4711';
  const echo = (rec) => ({ status: 500, body: `bad ${rec.rawQuery} ${rec.headers.authorization} ${rec.field ? rec.field('api_key') : ''}` });
  const service = await startService({ respond: echo });
  try {
    const file = makeFile(dir, 'echo.bin', 4, Buffer.from('abcd'));
    const cases = [
      [() => addon.meetingStatus(key, 'm', service.url), 'Server error: HTTP 500 bad meeting_id=m&api_key=[redacted] undefined '],
      [() => addon.validateApiKey('k', service.url, token), 'Server error: HTTP 500 bad page=0&perPage=1 Bearer [redacted] '],
      [() => addon.uploadFile(file, baseOptions(service, { apiKey: key })), 'Server error: HTTP 500 bad  undefined [redacted]'],
      [() => addon.uploadFile(file, baseOptions(service, { bearerToken: token })), 'Server error: HTTP 500 bad  Bearer [redacted] undefined'],
    ];
    for (const [call, message] of cases) await assert.rejects(call(), { code: 'GenericFailure', message });

    // Other spellings of the same credential in the echo: JSON-escaped with "\/", "\"" and
    // "\\", and percent-encoded in lower case.
    const odd = 'sek/r"it\\ key~4711';
    const jsonSpelled = odd.replace(/[\\"/]/g, (c) => `\\${c}`);
    const lowerPercent = encodeURIComponent(odd).replace(/%[0-9A-F]{2}/g, (p) => p.toLowerCase());
    for (const spelled of [jsonSpelled, JSON.stringify(odd).slice(1, -1), lowerPercent, encodeURIComponent(odd)]) {
      service.respond = () => ({ status: 500, body: `echo {"key":"${spelled}"}` });
      await assert.rejects(addon.uploadFile(file, baseOptions(service, { apiKey: odd })),
        { code: 'GenericFailure', message: 'Server error: HTTP 500 echo {"key":"[redacted]"}' }, spelled);
      await assert.rejects(addon.meetingStatus(odd, 'm', service.url),
        { code: 'GenericFailure', message: 'Server error: HTTP 500 echo {"key":"[redacted]"}' }, spelled);
    }

    service.respond = (rec) => (rec.field('chunk_number') === '1' ? { status: 200, body: `no id for ${key}` } : { status: 200 });
    await assert.rejects(addon.uploadFile(file, baseOptions(service, { apiKey: key })),
      { message: 'Invalid response: no meeting_id in finalize response: no id for [redacted]' });
  } finally {
    await service.close();
  }
});
