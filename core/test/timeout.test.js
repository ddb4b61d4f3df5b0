'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon, startService } = require('./support/service');

const addon = loadAddon();

test('a service call that gets no reply ends with its 15 s time-out', async () => {
  const service = await startService({ respond: () => 'hang' });
  try {
    const started = Date.now();
    const calls = [
      addon.meetingStatus('k-timeout', 'm', service.url),
      addon.validateApiKey('k-timeout', service.url),
    ];
    // Both calls time out at about the same moment: attach both handlers at once so that
    // neither rejection is ever unhandled.
    await Promise.all(calls.map((call) => assert.rejects(call, (e) => e.code === 'GenericFailure' &&
      /^Network error: .*timed out/i.test(e.message) && !e.message.includes('k-timeout'))));
    assert.ok(Date.now() - started >= 14500, 'ended before its time-out');
  } finally {
    await service.close();
  }
});
