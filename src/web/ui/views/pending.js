// A view that this version of the web UI does not offer yet: its title and
// the command that does the same meanwhile.
import { html } from '../ui.js';
import { Notice } from '../components/common.js';

export function pendingView(title, command) {
  return function PendingView() {
    return html`<section class="view">
      <header class="view-head"><h1>${title}</h1></header>
      <${Notice} kind="info">
        <p>This page is not part of this version of the web UI yet.</p>
        <p>On the command line, <code>${command}</code> does this meanwhile.</p>
      <//>
    </section>`;
  };
}
