// The fetch rules shared by every page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { TIMEOUT_MS, fetchJson } from '../js/api.js';

const answer = (status, body, statusText = '') => async () => new Response(body, { status, statusText });

test('a 2xx JSON document is returned', async () => {
  assert.deepEqual(await fetchJson('x', { fetchImpl: answer(200, '{"a":1}') }), { a: 1 });
});

test('requests disable caching', async () => {
  let seen;
  await fetchJson('x', { fetchImpl: async (url, init) => { seen = init; return new Response('{}'); } });
  assert.equal(seen.cache, 'no-store');
  assert.ok(seen.signal);
});

test('errors become messages', async () => {
  const cases = [
    [answer(503, 'x', 'Service Unavailable'), '503 Service Unavailable'],
    [answer(404, 'x'), '404 request failed'],
    [answer(200, '{"error":"settings store is locked"}'), 'settings store is locked'],
    [answer(200, '{"error":42}'), '42'],
  ];
  for (const [fetchImpl, message] of cases) await assert.rejects(fetchJson('x', { fetchImpl }), { message });
  // A falsy "error" member is not an error.
  assert.deepEqual(await fetchJson('x', { fetchImpl: answer(200, '{"error":"","v":1}') }), { error: '', v: 1 });
  assert.deepEqual(await fetchJson('x', { fetchImpl: answer(200, '{"error":false}') }), { error: false });
  await assert.rejects(fetchJson('x', { fetchImpl: answer(200, 'not json') }), SyntaxError);
});

test('a request that never answers times out', async () => {
  // The fetch settles only when aborted, so the outcome does not depend on timing.
  const never = (url, { signal }) => new Promise((resolve, reject) => {
    signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
  });
  await assert.rejects(fetchJson('x', { fetchImpl: never, timeoutMs: 1 }), { message: 'Request timed out after 0.001s' });
  assert.equal(TIMEOUT_MS, 15000);
});
