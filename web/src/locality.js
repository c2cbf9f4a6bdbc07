// The locality panel: what the answers to queries achieved over the chosen window — how far
// the handed-out peers are from the requester (a bar per distance bucket, the peers without
// a location in a bar of their own, never as 0 km), the shares in the requester's country
// and network, and the share of the bytes that came from peers instead of the origin.

import { scaleLinear } from 'd3-scale';
import { el, text, clear } from './svg.js';
import { addTile } from './tiles.js';
import * as fmt from './format.js';

const DEFAULT_WIDTH = 560;
const MIN_WIDTH = 260;
const HEIGHT = 170;
const M = { left: 44, right: 8, top: 14, bottom: 34 };

const SHARES = [
  ['sameCountryShare', 'Same country'],
  ['sameNetwork24Share', 'Same /24'],
  ['sameNetwork16Share', 'Same /16'],
  ['offloadShare', 'Offload (from peers)'],
  ['offloadShareSinceStart', 'Offload since start'],
];

// 2500 -> "2.5k": bucket labels that fit under narrow bars.
function kilo(km) {
  return km >= 1000 ? `${km / 1000}k` : String(km);
}

export class LocalityPanel {
  constructor() {
    this.note = document.getElementById('locality-note');
    this.shares = new Map();
    const dl = document.getElementById('locality-tiles');
    for (const [key, label] of SHARES) this.shares.set(key, addTile(dl, key, label));
    this.box = document.getElementById('distances');
    this.svg = el('svg', { class: 'plot', viewBox: `0 0 ${DEFAULT_WIDTH} ${HEIGHT}`, role: 'img',
      'aria-label': 'Distance from the requester to the peers handed out' }, this.box);
    this.last = null;
  }

  width() {
    const w = Math.round(this.box.clientWidth);
    return w > 0 ? Math.max(MIN_WIDTH, w) : DEFAULT_WIDTH;
  }

  update(l) {
    this.last = l;
    const values = { ...l, offloadShareSinceStart: l.sinceStart.offloadShare };
    for (const [key] of SHARES) {
      const dd = this.shares.get(key);
      dd.textContent = fmt.share(values[key]);
      dd.dataset.value = values[key] == null ? '' : String(values[key]);
    }
    const minutes = Math.round(l.windowSeconds / 60);
    const span = l.windowSeconds < 90 ? `${fmt.count(Math.round(l.windowSeconds))} s` : `${minutes} min`;
    const strategy = l.strategy ? `${l.strategy} order` : 'the matching';
    this.note.textContent = `${fmt.count(l.peers)} peers handed out in ${fmt.count(l.answers)} answers ` +
      `(${strategy}) over the last ${span}; ${fmt.count(l.unknownLocation)} without a location`;
    this.note.dataset.answers = String(l.answers);
    this.note.dataset.peers = String(l.peers);
    this.draw();
  }

  // One bar per distance bucket (counts of peers, the label its upper bound in km), then
  // the peers without a location.
  draw() {
    const l = this.last;
    if (!l) return;
    clear(this.svg);
    const WIDTH = this.width();
    this.svg.setAttribute('viewBox', `0 0 ${WIDTH} ${HEIGHT}`);
    const bounds = l.distanceBoundsKm;
    const bars = l.distancePeers.map((n, i) => ({
      count: n,
      label: i < bounds.length ? kilo(bounds[i]) : `>${kilo(bounds[bounds.length - 1])}`,
      title: i < bounds.length ? `up to ${fmt.count(bounds[i])} km` : `over ${fmt.count(bounds[bounds.length - 1])} km`,
      bucket: String(i),
    }));
    bars.push({ count: l.unknownLocation, label: '?', title: 'no location', bucket: 'unknown' });
    const top = Math.max(1, ...bars.map((b) => b.count));
    const y = scaleLinear().domain([0, top]).nice(4).range([HEIGHT - M.bottom, M.top]);
    const step = (WIDTH - M.left - M.right) / bars.length;
    const axis = el('g', { class: 'axis' }, this.svg);
    for (const v of y.ticks(4).filter((t) => Number.isInteger(t))) {
      el('line', { x1: M.left, x2: WIDTH - M.right, y1: y(v), y2: y(v), 'stroke-opacity': 0.5 }, axis);
      text(axis, fmt.count(v), { x: M.left - 6, y: y(v) + 4, 'text-anchor': 'end' });
    }
    // Where the bars are narrow, every other label (the unknown bar's is one of them).
    const everyOther = step < 30;
    bars.forEach((b, i) => {
      const x = M.left + i * step;
      const h = y(0) - y(b.count);
      const rect = el('rect', { class: b.bucket === 'unknown' ? 'bar unknown' : 'bar', x: x + step * 0.12,
        y: y(b.count), width: step * 0.76, height: Math.max(0, h), 'data-bucket': b.bucket, 'data-count': b.count,
        'data-label': b.label }, this.svg);
      const title = el('title', {}, rect);
      title.textContent = `${b.title}: ${fmt.count(b.count)} peers`;
      if (!everyOther || i % 2 === 0) {
        text(axis, b.label, { x: x + step / 2, y: HEIGHT - M.bottom + 14, 'text-anchor': 'middle' });
      }
    });
    text(axis, 'km, up to', { x: M.left, y: HEIGHT - 4, 'text-anchor': 'start' });
  }
}
