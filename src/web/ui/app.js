// Start-up, the top-level component and the frame.
import { html, render, useEffect, useLayoutEffect, useRef } from './ui.js';
import { useStore, useRoute } from './store.js';
import { boot } from './session.js';
import { errorText } from './errors.js';
import { Header, Nav, Banners, RestartOverlay, Toasts, ConfirmHost, NAV_ITEMS } from './components/shell.js';
import { Spinner } from './components/common.js';
import { LoginView } from './views/login.js';
import { StatusView } from './views/status.js';
import { ConnectionsView } from './views/connections.js';
import { ProfilesView } from './views/profiles.js';
import { SystemView } from './views/system.js';
import { TrafficView } from './views/traffic.js';
import { SettingsView } from './views/settings.js';
import { LogsView } from './views/logs.js';
import { RoutingView } from './views/routing.js';
import { BackupView } from './views/backup.js';

const VIEWS = {
  status: StatusView,
  profiles: ProfilesView,
  routing: RoutingView,
  traffic: TrafficView,
  connections: ConnectionsView,
  logs: LogsView,
  settings: SettingsView,
  backup: BackupView,
  system: SystemView,
};

function Frame() {
  const route = useRoute();
  const main = useRef(null);
  const first = useRef(true);
  const label = NAV_ITEMS.find((i) => i.route === route).label;
  useLayoutEffect(() => {
    document.title = `${label} · Ostrel`;
    if (first.current) {
      first.current = false;
      return;
    }
    window.scrollTo(0, 0);
    if (main.current) main.current.focus({ preventScroll: true });
  }, [route]);
  const skip = (e) => {
    e.preventDefault();
    if (main.current) main.current.focus();
  };
  const View = VIEWS[route];
  return html`<div class="frame">
    <a class="skip-link" href="#main" onClick=${skip}>Skip to content</a>
    <${Header} />
    <div class="layout">
      <${Nav} route=${route} />
      <main id="main" class="main" tabindex="-1" ref=${main}>
        <${Banners} />
        <${View} key=${route} />
      </main>
    </div>
    <${RestartOverlay} />
  </div>`;
}

function Offline() {
  const error = useStore((s) => s.bootError);
  return html`<div class="center-page">
    <div class="card narrow offline-card">
      <div class="brand-block"><img src="icon.svg" alt="" width="40" height="40" /><h1>Ostrel</h1></div>
      <p role="alert">${error ? errorText(error) : 'Cannot reach the web UI server.'}</p>
      <button type="button" class="btn primary" onClick=${boot}>Try again</button>
    </div>
  </div>`;
}

function App() {
  const bootState = useStore((s) => s.boot);
  const signedIn = useStore((s) => s.auth.authenticated);
  useEffect(() => {
    if (bootState === 'ready' && !signedIn) document.title = 'Sign in · Ostrel';
  }, [bootState, signedIn]);
  let body;
  if (bootState === 'loading') body = html`<div class="center-page"><${Spinner} label="Loading" /></div>`;
  else if (bootState === 'offline') body = html`<${Offline} />`;
  else body = signedIn ? html`<${Frame} />` : html`<${LoginView} />`;
  return html`${body}<${Toasts} /><${ConfirmHost} />`;
}

const root = document.getElementById('app');
root.textContent = '';
render(html`<${App} />`, root);
boot();
