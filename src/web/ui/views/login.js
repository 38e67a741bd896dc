// The sign-in card: one password field.
import { html, useState, useEffect, useRef } from '../ui.js';
import { api } from '../client.js';
import { errorText } from '../errors.js';
import { useNow } from '../store.js';
import { begin } from '../session.js';

const DEFAULT_LOCK_S = 60;

export function LoginView() {
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [lockedUntil, setLockedUntil] = useState(0);
  const field = useRef(null);
  const now = useNow(1000, lockedUntil > Date.now());
  const waitLeft = Math.ceil((lockedUntil - now) / 1000);
  const waiting = waitLeft > 0;

  useEffect(() => {
    if (field.current) field.current.focus();
  }, []);

  const submit = async (e) => {
    e.preventDefault();
    if (busy || lockedUntil > Date.now() || !password) return;
    setError('');
    setBusy(true);
    try {
      const answer = await api.post('auth/login', { password }, { quiet: true });
      setPassword('');
      begin(answer);
      return;
    } catch (err) {
      if (err.code === 'bad_password') {
        setError('Wrong password.');
      } else if (err.code === 'rate_limited') {
        const seconds = err.retryAfter > 0 ? err.retryAfter : DEFAULT_LOCK_S;
        setLockedUntil(Date.now() + seconds * 1000);
        setError('Too many failed attempts.');
      } else {
        setError(errorText(err));
      }
    }
    setBusy(false);
    // Selected, so that the next try replaces it at once.
    requestAnimationFrame(() => {
      if (field.current) {
        field.current.focus();
        field.current.select();
      }
    });
  };

  const message = error && waiting && error === 'Too many failed attempts.' ? `${error} Try again in ${waitLeft} s.` : error;
  return html`<div class="center-page login-page">
    <form class="card narrow login-card" onSubmit=${submit} novalidate>
      <div class="brand-block">
        <img src="icon.svg" alt="" width="48" height="48" />
        <h1>Ostrel</h1>
      </div>
      <input type="text" name="username" value="ostrel" autocomplete="username" class="visually-hidden-field"
        tabindex="-1" aria-hidden="true" readonly />
      <div class="field">
        <label for="login-password">Password</label>
        <input id="login-password" ref=${field} type="password" name="password" autocomplete="current-password"
          value=${password} onInput=${(e) => setPassword(e.currentTarget.value)}
          aria-invalid=${error ? 'true' : undefined} aria-describedby="login-error" />
      </div>
      <p id="login-error" class="field-error" role="alert">${message}</p>
      <button type="submit" class="btn primary block" disabled=${busy || waiting || !password}>
        ${busy ? 'Signing in…' : 'Sign in'}
      </button>
      <p class="login-note">
        <code>ostrelctl web</code> printed the password when it first started. Change it with <code>ostrelctl web passwd</code>.
      </p>
    </form>
  </div>`;
}
