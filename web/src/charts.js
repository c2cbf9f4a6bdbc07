// Line charts of the time series: one SVG per chart, a shared time window, a legend that
// tells the series apart by line style as well as by colour.

import { scaleLinear } from 'd3-scale';
import { line } from 'd3-shape';
import { el, text, clear } from './svg.js';
import { clock, clockSeconds, rate } from './format.js';

const WIDTH = 640;
const HEIGHT = 150;
const M = { left: 52, right: 10, top: 8, bottom: 22 };

// A step for time labels that gives about five of them across the window, on whole
// seconds or minutes of the clock.
const STEPS = [10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600].map((s) => s * 1000);
function timeStep(windowMs) {
  return STEPS.find((s) => windowMs / s <= 6) ?? STEPS[STEPS.length - 1];
}

export class LineChart {
  // series: [{ key, label, style }] where key names a column of the samples.
  constructor(container, id, title, series) {
    this.series = series;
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
    this.svg = el('svg', { class: 'plot', viewBox: `0 0 ${WIDTH} ${HEIGHT}`, role: 'img', 'aria-label': title }, box);
    container.appendChild(box);
  }

  // samples: [{ time, ...columns }] oldest first; shows those within windowMs before endMs.
  update(samples, windowMs, endMs) {
    clear(this.svg);
    const start = endMs - windowMs;
    const shown = samples.filter((s) => s.time >= start && s.time <= endMs);
    let top = 0;
    for (const s of shown) for (const c of this.series) top = Math.max(top, s[c.key]);
    const x = scaleLinear().domain([start, endMs]).range([M.left, WIDTH - M.right]);
    const y = scaleLinear().domain([0, top > 0 ? top * 1.1 : 1]).nice(4).range([HEIGHT - M.bottom, M.top]);

    const axis = el('g', { class: 'axis' }, this.svg);
    for (const v of y.ticks(4)) {
      el('line', { x1: M.left, x2: WIDTH - M.right, y1: y(v), y2: y(v), 'stroke-opacity': 0.5 }, axis);
      text(axis, rate(v), { x: M.left - 6, y: y(v) + 4, 'text-anchor': 'end' });
    }
    const step = timeStep(windowMs);
    for (let v = Math.ceil(start / step) * step; v <= endMs; v += step) {
      text(axis, step < 60000 ? clockSeconds(v) : clock(v), { x: x(v), y: HEIGHT - 6, 'text-anchor': 'middle' });
    }
    el('rect', { class: 'frame', x: M.left, y: M.top, width: WIDTH - M.left - M.right, height: HEIGHT - M.top - M.bottom }, this.svg);

    for (const c of this.series) {
      const d = line().x((s) => x(s.time)).y((s) => y(s[c.key]))(shown);
      el('path', { class: `series ${c.style}`, d: d || '', 'data-series': c.key, 'data-samples': shown.length }, this.svg);
    }
    this.svg.setAttribute('data-samples', shown.length);
  }
}
