// Line icons on a 24 by 24 grid, drawn in the current colour.
import { html } from '../ui.js';

// Each icon is a list of SVG path data; "more" is drawn as dots.
const PATHS = {
  activity: ['M3 12h4l3-8 4 16 3-8h4'],
  list: ['M9 6h11M9 12h11M9 18h11', 'M4.5 6h.01M4.5 12h.01M4.5 18h.01'],
  chart: ['M4 20V4', 'M4 20h16', 'M8 16l4-5 3 3 5-7'],
  terminal: ['M4 5h16v14H4z', 'M7.5 9.5l3 2.5-3 2.5', 'M13 15h4'],
  sliders: ['M4 7h9M17 7h3M4 17h3M11 17h9', 'M15 5v4M9 15v4'],
  archive: ['M3 4h18v4H3z', 'M5 8v12h14V8', 'M10 12h4'],
  server: ['M4 4h16v7H4zM4 13h16v7H4z', 'M8 7.5h.01M8 16.5h.01'],
  power: ['M12 3v9', 'M7 5.8a8 8 0 1 0 10 0'],
  plus: ['M12 5v14M5 12h14'],
  refresh: ['M20 11a8 8 0 0 0-14.6-4.5L4 8', 'M4 4v4h4', 'M4 13a8 8 0 0 0 14.6 4.5L20 16', 'M20 20v-4h-4'],
  trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13', 'M10 11v6M14 11v6'],
  x: ['M6 6l12 12M18 6L6 18'],
  more: ['M5 12h.01M12 12h.01M19 12h.01'],
  search: ['M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13z', 'M15.5 15.5L20 20'],
  download: ['M12 4v11', 'M7 10l5 5 5-5', 'M5 20h14'],
  upload: ['M12 15V4', 'M7 9l5-5 5 5', 'M5 20h14'],
  copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'],
  logout: ['M10 4H5v16h5', 'M15 8l4 4-4 4', 'M9 12h10'],
  rss: ['M5 5a14 14 0 0 1 14 14', 'M5 11a8 8 0 0 1 8 8', 'M6 18h.01'],
  alert: ['M12 3l10 18H2z', 'M12 10v4', 'M12 17.5h.01'],
  info: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v6', 'M12 7.5h.01'],
  zap: ['M13 2L4 14h7l-1 8 9-12h-7z'],
  play: ['M7 4l13 8-13 8z'],
  stop: ['M6 6h12v12H6z'],
  pause: ['M8 5v14M16 5v14'],
  check: ['M4 12.5l5 5L20 6.5'],
  chevron: ['M9 6l6 6-6 6'],
  arrowUp: ['M12 20V4', 'M6 10l6-6 6 6'],
  arrowDown: ['M12 4v16', 'M6 14l6 6 6-6'],
  toEnd: ['M12 4v13', 'M6 11l6 6 6-6', 'M5 20h14'],
  shield: ['M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z'],
  globe: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M3 12h18', 'M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9c-2.5-2.5-3.8-5.5-3.8-9S9.5 5.5 12 3z'],
  key: ['M8 15a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M12 11h9', 'M18 11v3M21 11v2'],
  file: ['M6 3h8l4 4v14H6z', 'M14 3v4h4'],
  link: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7L11.5 7', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1.5-1.5'],
  restart: ['M4 12a8 8 0 1 0 2.4-5.7L4 8.5', 'M4 4v4.5h4.5'],
  split: ['M4 12h6l4-6h6', 'M10 12l4 6h6', 'M17 3l3 3-3 3M17 15l3 3-3 3'],
  swap: ['M4 8h15', 'M15 4l4 4-4 4', 'M20 16H5', 'M9 12l-4 4 4 4'],
  edit: ['M4 20h4L19 9l-4-4L4 16z', 'M13 7l4 4'],
  back: ['M20 12H5', 'M11 6l-6 6 6 6'],
};

export const ICON_NAMES = Object.keys(PATHS);

export function Icon({ name, size = 18 }) {
  const paths = PATHS[name] || [];
  const width = name === 'more' ? 3.5 : 2;
  return html`<svg class="icon" width=${size} height=${size} viewBox="0 0 24 24" fill="none"
      stroke="currentColor" stroke-width=${width} stroke-linecap="round" stroke-linejoin="round"
      aria-hidden="true" focusable="false">
    ${paths.map((d) => html`<path d=${d} />`)}
  </svg>`;
}
