// Small pieces that show a profile's facts.
import { html } from '../ui.js';
import { latencyInfo, timeAgo, flagEmoji, speedText, formatBytes } from '../format.js';

export function Latency({ ms, at }) {
  const info = latencyInfo(ms);
  const hint = [info.hint, at ? `measured ${timeAgo(at)}` : ''].filter(Boolean).join(', ');
  return html`<span class=${`latency ${info.cls}`} title=${hint || undefined}>${info.text}</span>`;
}

export function Country({ code }) {
  if (!code) return null;
  const flag = flagEmoji(code);
  return html`<span class="country">${flag ? html`<span aria-hidden="true">${flag} </span>` : null}${code.toUpperCase()}</span>`;
}

export function Speed({ down, up, compact }) {
  const d = speedText(down);
  const u = speedText(up);
  const hint = `Download ${d || '—'}, upload ${u || '—'}`;
  if (compact) return html`<span class="speed" title=${hint}>${d || u || '—'}</span>`;
  return html`<span class="speed" title=${hint}>↓ ${d || '—'} ↑ ${u || '—'}</span>`;
}

export function Traffic({ up, down, compact }) {
  const hint = `Sent ${formatBytes(up)}, received ${formatBytes(down)}`;
  if (compact) return html`<span class="traffic" title=${hint}>${formatBytes((up || 0) + (down || 0))}</span>`;
  return html`<span class="traffic" title=${hint}>↑ ${formatBytes(up)} ↓ ${formatBytes(down)}</span>`;
}

export function ProfileSummary({ profile }) {
  if (!profile) return null;
  return html`<div class="profile-summary">
    <div class="profile-title">
      <strong class="profile-name">${profile.name || '(no name)'}</strong>
      ${profile.type ? html`<span class="badge">${profile.type}</span>` : null}
    </div>
    <div class="profile-facts">
      ${profile.address ? html`<span class="mono">${profile.address}</span>` : null}
      <${Latency} ms=${profile.latency_ms} at=${profile.latency_at} />
      <${Country} code=${profile.country} />
      ${profile.ip_out ? html`<span class="mono" title="Outgoing IP address">${profile.ip_out}</span>` : null}
      ${profile.download_bps || profile.upload_bps
        ? html`<${Speed} down=${profile.download_bps} up=${profile.upload_bps} />`
        : null}
    </div>
  </div>`;
}
