// The error texts: which title and detail a user sees for an error.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { describeError, errorText, ERROR_TEXTS } from '../../src/web/ui/errors.js';

test('describeError', () => {
  const cases = [
    // A known code: its text, with the server's message as detail unless it says nothing more.
    [{ code: 'not_found', detail: 'no profile 7', status: 404 }, ERROR_TEXTS.not_found, 'no profile 7'],
    [{ code: 'not_found', detail: '', status: 404 }, ERROR_TEXTS.not_found, ''],
    [{ code: 'not_found', detail: 'not_found', status: 404 }, ERROR_TEXTS.not_found, ''],
    [{ code: 'bad_password', detail: 'Wrong password.', status: 401 }, 'Wrong password.', ''],
    // An unknown code: the message's first line, the rest as detail.
    [{ code: 'odd', detail: 'First line\nsecond line', status: 400 }, 'First line', 'second line'],
    [{ code: 'odd', detail: 'Only line', status: 400 }, 'Only line', ''],
    // Neither: the status.
    [{ code: 'http_500', detail: '', status: 500 }, 'The request failed (http_500).', ''],
    [{ code: '', detail: '', status: 500 }, 'The request failed (HTTP 500).', ''],
    // Not an answer at all.
    [new Error('boom'), 'boom', ''],
    // Names of Object's prototype are not codes.
    [{ code: 'constructor', detail: 'x', status: 400 }, 'x', ''],
  ];
  for (const [error, title, detail] of cases) {
    assert.deepEqual(describeError(error), { title, detail }, JSON.stringify(error));
  }
});

test('errorText joins title and detail', () => {
  assert.equal(errorText({ code: 'busy', detail: 'a test runs', status: 409 }), `${ERROR_TEXTS.busy} a test runs`);
  assert.equal(errorText({ code: 'busy', status: 409 }), ERROR_TEXTS.busy);
});
