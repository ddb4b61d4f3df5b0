'use strict';
// A loopback stand-in for the service: records every request (method, path, query pairs in
// order, headers, multipart parts) and answers through a replaceable `respond` function.
const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// Requests from the addon must go straight to the loopback service.
for (const name of ['http_proxy', 'https_proxy', 'all_proxy', 'HTTPS_PROXY', 'ALL_PROXY', 'no_proxy', 'NO_PROXY']) {
  delete process.env[name];
}

function loadAddon() {
  const file = process.env.ZELVAR_CORE_ADDON ||
    path.resolve(__dirname, '../../../build/lib/zelvar_core.node');
  return require(file);
}

function parseMultipart(body, contentType) {
  const match = /boundary=(?:"([^"]+)"|([^;]+))/.exec(contentType || '');
  if (!match) return null;
  const delimiter = Buffer.from('--' + (match[1] || match[2]));
  const parts = [];
  let pos = body.indexOf(delimiter);
  if (pos < 0) return null;
  for (;;) {
    pos += delimiter.length;
    if (body.subarray(pos, pos + 2).toString() === '--') break;
    pos += 2; // CRLF after the delimiter
    const headerEnd = body.indexOf('\r\n\r\n', pos);
    const rawHeaders = body.subarray(pos, headerEnd).toString('latin1');
    const dataStart = headerEnd + 4;
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), dataStart);
    const data = body.subarray(dataStart, next);
    const headers = {};
    for (const line of rawHeaders.split('\r\n')) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const disposition = headers['content-disposition'] || '';
    const name = /(?:^|;)\s*name="([^"]*)"/.exec(disposition);
    const filename = /;\s*filename="([^"]*)"/.exec(disposition);
    parts.push({
      name: name ? name[1] : undefined,
      filename: filename ? filename[1] : undefined,
      headers,
      rawHeaders,
      data,
      text: data.toString('utf8'),
    });
    pos = next + 2;
  }
  return parts;
}

function recordOf(req, body) {
  const url = new URL(req.url, 'http://placeholder');
  const rec = {
    method: req.method,
    url: req.url,
    path: url.pathname,
    rawQuery: url.search.startsWith('?') ? url.search.slice(1) : url.search,
    query: [...url.searchParams.entries()],
    headers: req.headers,
    body,
  };
  if ((req.headers['content-type'] || '').startsWith('multipart/form-data')) {
    rec.parts = parseMultipart(body, req.headers['content-type']);
    rec.field = (name) => {
      const p = rec.parts.find((x) => x.name === name);
      return p ? p.text : undefined;
    };
    rec.file = rec.parts.find((x) => x.name === 'file');
  }
  return rec;
}

// respond(record, res) may return {status, body, headers}, or 'hang' to never answer, or
// nothing after answering through `res` itself.
async function startService({ tls, respond } = {}) {
  const service = {
    requests: [],
    respond: respond || (() => ({ status: 200, body: 'ok' })),
    sockets: new Set(),
  };
  const handler = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const rec = recordOf(req, Buffer.concat(chunks));
      service.requests.push(rec);
      const answer = await service.respond(rec, res, service);
      if (answer === 'hang' || answer === undefined) return;
      res.writeHead(answer.status, answer.headers || {});
      res.end(answer.body === undefined ? '' : answer.body);
    });
  };
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handler)
    : http.createServer(handler);
  server.on('connection', (s) => {
    service.sockets.add(s);
    s.on('close', () => service.sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  service.server = server;
  service.port = port;
  service.url = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  service.close = () => new Promise((resolve) => {
    for (const s of service.sockets) s.destroy();
    server.close(() => resolve());
  });
  return service;
}

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'zelvar-core-test-'));
}

// A file of `size` bytes: sparse (all zeros) unless `content` is given.
function makeFile(dir, name, size, content) {
  const file = path.join(dir, name);
  if (content) {
    fs.writeFileSync(file, content);
  } else {
    const fd = fs.openSync(file, 'w');
    fs.ftruncateSync(fd, size);
    fs.closeSync(fd);
  }
  return file;
}

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl tool.
function makeCertificate(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
    '-out', cert, '-days', '2', '-subj', '/CN=zelvar-test',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), certPath: cert };
}

const MiB = 1048576;

const baseOptions = (service, extra = {}) => ({
  fileId: 'file-1',
  meetingId: 'meeting-1',
  filename: 'recording.m4a',
  title: 'Weekly sync',
  localTime: '2026-12-17T10:00:00+01:00',
  backendUrl: service.url,
  ...extra,
});

module.exports = { loadAddon, startService, tempDir, makeFile, makeCertificate, baseOptions, MiB, parseMultipart };
