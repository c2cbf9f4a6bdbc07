// Line charts of the time series: one SVG per chart, a shared time window, a legend that
// tells the series apart by line style as well as by colour. Each chart is drawn at the
// width it is shown at, so its labels keep their size on a phone; a chart of counts has
// whole-number ticks only. A sample without a value (null) leaves a gap in its line.

import { scaleLinear } from 'd3-scale';
import { line } from 'd3-shape';
import { el, text, clear } from './svg.js';
import { clock, clockSeconds, count, rate } from './format.js';

const DEFAULT_WIDTH = 640;
const MIN_WIDTH = 260;
const HEIGHT = 150;
const M = { left: 52, right: 10, top: 8, bottom: 22 };

// A step for time labels that gives about five of them across the window, on whole
// seconds or minutes of the clock.
const STEPS = [10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600].map((s) => s * 1000);
function timeStep(windowMs) {
  return STEPS.find((s) => windowMs / s <= 6) ?? STEPS[STEPS.length - 1];
}

export class LineChart {
  // series: [{ key, label, style }] where key names a column of the samples; integer: the
  // values are counts; max: a fixed top of the scale (a percentage's 100).
  constructor(container, id, title, series, { integer = false, max = null } = {}) {
    this.series = series;
    this.integer = integer;
    this.max = max;
    const box = document.createElement('div');
    box.className = 'chart';
    box.id = id;
    const h = document.createElement('h3');
    h.textContent = title;
    box.appendChild(h);
    const legend = document.createElement('ul');
    legend.className = 'legend';
    for (const s of series) {
      const item = document.createElement('li');
      const swatch = el('svg', { width: 26, height: 10, 'aria-hidden': 'true' }, item);
      el('line', { x1: 1, y1: 5, x2: 25, y2: 5, class: `series ${s.style}`, 'stroke-width': 2 }, swatch);
      item.appendChild(document.createTextNode(s.label));
      legend.appendChild(item);
    }
    box.appendChild(legend);
    this.box = box;
    this.svg = el('svg', { class: 'plot', viewBox: `0 0 ${DEFAULT_WIDTH} ${HEIGHT}`, role: 'img', 'aria-label': title }, box);
    container.appendChild(box);
  }

  // The width the chart takes on the page, in CSS pixels.
  width() {
    const w = Math.round(this.box.clientWidth);
    return w > 0 ? Math.max(MIN_WIDTH, w) : DEFAULT_WIDTH;
  }

  // samples: [{ time, ...columns }] oldest first; shows those within windowMs before endMs.
  update(samples, windowMs, endMs) {
    clear(this.svg);
    const WIDTH = this.width();
    this.svg.setAttribute('viewBox', `0 0 ${WIDTH} ${HEIGHT}`);
    const start = endMs - windowMs;
    const shown = samples.filter((s) => s.time >= start && s.time <= endMs);
    let top = 0;
    for (const s of shown) for (const c of this.series) top = Math.max(top, s[c.key] ?? 0);
    const x = scaleLinear().domain([start, endMs]).range([M.left, WIDTH - M.right]);
    // Counts: at least 0..4, so that an empty chart gets steps of 1, not of 0.2.
    const ceiling = this.max ?? (this.integer ? Math.max(4, Math.ceil(top * 1.1)) : top > 0 ? top * 1.1 : 1);
    const y = scaleLinear().domain([0, ceiling]).nice(4).range([HEIGHT - M.bottom, M.top]);

    const axis = el('g', { class: 'axis' }, this.svg);
    const ticks = y.ticks(4).filter((v) => !this.integer || Number.isInteger(v));
    for (const v of ticks) {
      el('line', { x1: M.left, x2: WIDTH - M.right, y1: y(v), y2: y(v), 'stroke-opacity': 0.5 }, axis);
      text(axis, this.integer ? count(v) : rate(v), { x: M.left - 6, y: y(v) + 4, 'text-anchor': 'end', 'data-tick': v });
    }
    // Fewer time labels where the chart is narrow, so that they never run into each other.
    const step = timeStep(windowMs * (DEFAULT_WIDTH / Math.min(WIDTH, DEFAULT_WIDTH)));
    for (let v = Math.ceil(start / step) * step; v <= endMs; v += step) {
      text(axis, step < 60000 ? clockSeconds(v) : clock(v), { x: x(v), y: HEIGHT - 6, 'text-anchor': 'middle' });
    }
    el('rect', { class: 'frame', x: M.left, y: M.top, width: WIDTH - M.left - M.right, height: HEIGHT - M.top - M.bottom }, this.svg);

    for (const c of this.series) {
      const defined = shown.filter((s) => s[c.key] != null);
      const d = line().defined((s) => s[c.key] != null).x((s) => x(s.time)).y((s) => y(s[c.key]))(shown);
      el('path', { class: `series ${c.style}`, d: d || '', 'data-series': c.key, 'data-samples': shown.length,
        'data-defined': defined.length,
        'data-last': defined.length > 0 ? defined[defined.length - 1][c.key] : '' }, this.svg);
      // A value between two gaps is a point, not a line: a dot shows it.
      shown.forEach((s, i) => {
        if (s[c.key] == null || shown[i - 1]?.[c.key] != null || shown[i + 1]?.[c.key] != null) return;
        el('circle', { class: `dot ${c.style}`, cx: x(s.time), cy: y(s[c.key]), r: 2.5 }, this.svg);
      });
    }
    this.svg.setAttribute('data-samples', shown.length);
  }
}
