// The rate chart: lines (and optional areas) of rates over the last minutes.
import { html } from '../ui.js';
import { formatRate } from '../format.js';

const WIDTH = 600; // drawing units; the SVG stretches to its box
const GAP_MS = 5000;

// Runs of samples without a gap of more than 5 s; single samples are dropped.
function pieces(samples) {
  const out = [];
  let run = [];
  for (const s of samples) {
    if (run.length && s.t - run[run.length - 1].t > GAP_MS) {
      if (run.length > 1) out.push(run);
      run = [];
    }
    run.push(s);
  }
  if (run.length > 1) out.push(run);
  return out;
}

function seriesPaths(runs, key, x, y, height) {
  let line = '';
  let area = '';
  for (const run of runs) {
    const pts = run.map((s) => `${x(s.t).toFixed(1)},${y(s[key] || 0).toFixed(1)}`);
    line += `M${pts.join('L')}`;
    area += `M${x(run[0].t).toFixed(1)},${height}L${pts.join('L')}L${x(run[run.length - 1].t).toFixed(1)},${height}Z`;
  }
  return { line, area };
}

export function RateChart({ samples, series, height = 120, windowMs = 120000, label = 'Traffic per second' }) {
  const list = samples || [];
  const end = list.length ? list[list.length - 1].t : 0;
  const start = end - windowMs;
  const shown = list.filter((s) => s.t >= start);
  let top = 1024;
  for (const s of shown) for (const { key } of series) top = Math.max(top, s[key] || 0);
  top *= 1.15;
  const x = (t) => ((t - start) / windowMs) * WIDTH;
  const y = (v) => height - (v / top) * height;
  const runs = pieces(shown);
  const minutes = Math.max(1, Math.round(windowMs / 60000));
  return html`<figure class="rate-chart">
    <svg viewBox=${`0 0 ${WIDTH} ${height}`} preserveAspectRatio="none" height=${height}
      role="img" aria-label=${label}>
      ${[0.25, 0.5, 0.75].map((f) => html`<line class="grid" x1="0" x2=${WIDTH} y1=${height * f} y2=${height * f} />`)}
      ${series.map((s, i) => {
        const { line, area } = seriesPaths(runs, s.key, x, y, height);
        return html`<g class=${`series s${i + 1}`}>
          ${s.fill && area ? html`<path class="area" d=${area} />` : null}
          ${line ? html`<path class="line" d=${line} />` : null}
        </g>`;
      })}
    </svg>
    <figcaption class="chart-scale">
      <span>${formatRate(top)}</span><span>last ${minutes} min</span>
    </figcaption>
  </figure>`;
}

export function ChartLegend({ series, sample }) {
  return html`<ul class="chart-legend">
    ${series.map(
      (s, i) => html`<li>
        <span class=${`swatch s${i + 1}`} aria-hidden="true"></span>
        <span class="legend-label">${s.label}</span>
        <span class="legend-value">${formatRate(sample ? sample[s.key] || 0 : 0)}</span>
      </li>`,
    )}
  </ul>`;
}
