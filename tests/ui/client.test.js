// The client's reading of answers: what error a failed answer becomes,
// what a successful one gives, and file names of downloads. fetch is
// replaced by a function that answers from a table.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { request, filenameFrom, setToken, setApiHooks } from '../../src/web/ui/client.js';

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
  setApiHooks(null);
  setToken(null);
});

function answer(status, body, headers = {}) {
  globalThis.fetch = async () => new Response(body, { status, headers });
}

test('failed answers become errors with status, code, detail and retry time', async () => {
  const cases = [
    [401, '{"error":{"code":"unauthenticated","message":"Sign in first"}}', {}, [401, 'unauthenticated', 'Sign in first', undefined]],
    [401, '', {}, [401, 'unauthenticated', '', undefined]],
    [404, '{"error":{"code":"","message":"gone"}}', {}, [404, 'http_404', 'gone', undefined]],
    [429, '{"error":{"code":"rate_limited","message":"Too many","retry_after":42}}', { 'Retry-After': '60' }, [429, 'rate_limited', 'Too many', 42]],
    [429, '{"error":{"code":"rate_limited","message":"Too many"}}', { 'Retry-After': '17' }, [429, 'rate_limited', 'Too many', 17]],
    [502, `  ${'x'.repeat(400)}  `, {}, [502, 'http_502', 'x'.repeat(300), undefined]],
    [500, '{"unexpected":true}', {}, [500, 'http_500', '', undefined]],
  ];
  for (const [status, body, headers, want] of cases) {
    answer(status, body, headers);
    const error = await request('GET', 'api/v1/status', { quiet: true }).then(
      () => assert.fail(`${status} ${body} succeeded`),
      (e) => e,
    );
    assert.deepEqual([error.status, error.code, error.detail, error.retryAfter], want, `${status} ${body}`);
  }
});

test('successful answers: JSON, {} for nothing, bad_response for what is not JSON', async () => {
  const cases = [
    [200, '{"state":"idle"}', { state: 'idle' }],
    [204, null, {}],
    [200, '', {}],
    [200, 'null', {}],
  ];
  for (const [status, body, want] of cases) {
    answer(status, body);
    assert.deepEqual(await request('GET', 'x'), want);
  }
  answer(200, '<html>');
  await assert.rejects(request('GET', 'x', { quiet: true }), { code: 'bad_response' });
});

test('a network failure is "network"; only requests that are not quiet reach the error hook', async () => {
  globalThis.fetch = async () => {
    throw new TypeError('Failed to fetch');
  };
  const seen = [];
  setApiHooks({ onError: (e) => seen.push(e.code) });
  await assert.rejects(request('GET', 'x'), { code: 'network', status: 0 });
  await assert.rejects(request('GET', 'x', { quiet: true }), { code: 'network' });
  assert.deepEqual(seen, ['network']);
});

test('requests carry the token, relative paths, the query without empty values, and JSON or raw bodies', async () => {
  const sent = [];
  globalThis.fetch = async (url, init) => {
    sent.push({ url, init });
    return new Response('{}', { status: 200 });
  };
  setToken('tok');
  await request('PUT', 'api/v1/modes', { body: { tun: true }, query: { a: 1, b: '', c: null, d: undefined, e: 'x y' } });
  await request('POST', 'api/restore', { body: new Blob(['abc']) });
  assert.equal(sent[0].url, 'api/v1/modes?a=1&e=x+y');
  assert.equal(sent[0].init.headers['X-CSRF-Token'], 'tok');
  assert.equal(sent[0].init.headers['Content-Type'], 'application/json');
  assert.equal(sent[0].init.body, '{"tun":true}');
  assert.equal(sent[0].init.credentials, 'same-origin');
  assert.equal(sent[0].init.cache, 'no-store');
  assert.equal(sent[1].init.headers['Content-Type'], 'application/octet-stream');
  assert.ok(sent[1].init.body instanceof Blob);
});

test('filenameFrom reads Content-Disposition', () => {
  const cases = [
    ['attachment; filename="ostrel-2026.ostbackup"', 'ostrel-2026.ostbackup'],
    ['attachment; filename=plain.bin', 'plain.bin'],
    ["attachment; filename=\"fallback.bin\"; filename*=UTF-8''K%C3%B6ln%20backup.zip", 'Köln backup.zip'],
    ["attachment; filename*=UTF-8''bad%E0%A4%A", 'fallback'],
    ['attachment', 'fallback'],
    ['', 'fallback'],
  ];
  for (const [header, want] of cases) {
    const response = new Response('', { headers: header ? { 'Content-Disposition': header } : {} });
    assert.equal(filenameFrom(response, 'fallback'), want, header);
  }
});
