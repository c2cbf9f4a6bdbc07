// The world map: country outlines from the bundled Natural Earth data (no tile server, so
// it works without internet) and one circle per place. A circle's area stands for its peer
// count (the radius grows with the square root), at least 2 px across so that a place with
// one peer among thousands stays visible.

import { geoEqualEarth, geoPath } from 'd3-geo';
import { feature } from 'topojson-client';
import world from 'world-atlas/countries-110m.json';
import { el, clear } from './svg.js';
import { count } from './format.js';

const WIDTH = 960;
const HEIGHT = 470;
export const MAX_RADIUS = 28;
const MIN_RADIUS = 2;

export class WorldMap {
  constructor(container) {
    this.projection = geoEqualEarth().fitExtent([[4, 4], [WIDTH - 4, HEIGHT - 4]], { type: 'Sphere' });
    const path = geoPath(this.projection);
    this.svg = el('svg', { viewBox: `0 0 ${WIDTH} ${HEIGHT}`, role: 'img', 'aria-labelledby': 'map-label' }, container);
    this.label = el('title', { id: 'map-label' }, this.svg);
    this.label.textContent = 'World map of the peers';
    el('path', { class: 'sphere', d: path({ type: 'Sphere' }) }, this.svg);
    const land = feature(world, world.objects.countries);
    el('path', { class: 'land', d: path(land) }, this.svg);
    this.places = el('g', { class: 'places' }, this.svg);
  }

  // groups: the API's location groups, largest first (drawn first, so small ones stay on top).
  update(groups) {
    clear(this.places);
    const largest = groups.reduce((m, g) => Math.max(m, g.count), 0);
    for (const g of groups) {
      const xy = this.projection([g.longitude, g.latitude]);
      if (!xy || !Number.isFinite(xy[0]) || !Number.isFinite(xy[1])) continue;
      const r = largest > 0 ? Math.max(MIN_RADIUS, MAX_RADIUS * Math.sqrt(g.count / largest)) : MIN_RADIUS;
      const c = el('circle', {
        class: 'place',
        cx: xy[0].toFixed(1),
        cy: xy[1].toFixed(1),
        r: r.toFixed(3),
        'data-count': g.count,
      }, this.places);
      // Hover text; set as text, so a city name can never become markup.
      const t = el('title', {}, c);
      t.textContent = `${placeName(g)}: ${count(g.count)} ${g.count === 1 ? 'peer' : 'peers'}`;
    }
    this.label.textContent = `World map of the peers: ${groups.length} ${groups.length === 1 ? 'place' : 'places'}`;
  }
}

export function placeName(g) {
  return [g.city, g.region].filter((s) => s && s.length > 0).join(', ') || g.country || 'unknown place';
}
