// The tracker's live dashboard: polls the tracker's JSON API every 2 s and redraws the
// tiles, the map, the charts and the top-files table without reloading the page. The API
// lives next to the page (../api/), so the page also works behind a reverse proxy.

import { WorldMap, placeName } from './map.js';
import { LineChart } from './charts.js';
import { LocalityPanel } from './locality.js';
import { addTile } from './tiles.js';
import * as fmt from './format.js';


const POLL_MS = 2000;
const HOUR_MS = 3600 * 1000;
const API = new URL('../api/', window.location.href);
// The health check, on the same listener and without a login: it says whether the tracker
// can serve queries, and why not (database unreachable too long, catalogue never loaded).
const HEALTH = new URL('../healthz', window.location.href);

const TILES = [
  ['peers', 'Peers', (s) => fmt.count(s.peers)],
  ['files', 'Files', (s) => fmt.count(s.files)],
  ['queriesPerSecond', 'Queries/s (10 s)', (s) => fmt.rate(s.queriesPerSecond)],
  ['joinsPerSecond', 'Joins/s (10 s)', (s) => fmt.rate(s.joinsPerSecond)],
  ['datagramsPerSecond', 'Datagrams/s in (10 s)', (s) => fmt.rate(s.datagramsPerSecond)],
  ['updateCount', 'Traffic reports', (s) => fmt.count(s.updateCount)],
  ['peerSentMB', 'Sent by peers (MB)', (s) => fmt.count(s.peerSentMB)],
  ['peerReceivedMB', 'Received by peers (MB)', (s) => fmt.count(s.peerReceivedMB)],
  ['remainderMB', 'Left to the origin (MB)', (s) => fmt.count(s.remainderMB)],
  ['uptimeSeconds', 'Uptime', (s) => fmt.duration(s.uptimeSeconds)],
  ['primaryAddress', 'Primary tracker', (s) => s.primaryAddress ?? 'standalone', true],
  ['ownAddress', 'This tracker', (s) => s.ownAddress ?? 'standalone', true],
];

const COLUMNS = ['time', 'peers', 'files', 'joinsPerSecond', 'queriesPerSecond', 'updatesPerSecond',
  'sentMBPerSecond', 'receivedMBPerSecond', 'offloadShare'];

class Dashboard {
  constructor() {
    this.status = document.getElementById('status');
    this.tiles = new Map();
    const dl = document.getElementById('tiles');
    for (const [key, label, , isText] of TILES) this.tiles.set(key, addTile(dl, key, label, isText));
    this.map = new WorldMap(document.getElementById('map'));
    const charts = document.getElementById('charts');
    this.charts = [
      new LineChart(charts, 'chart-peers', 'Peers and files', [
        { key: 'peers', label: 'peers', style: 's-blue' },
        { key: 'files', label: 'files', style: 's-orange' },
      ], { integer: true }),
      new LineChart(charts, 'chart-rates', 'Per second', [
        { key: 'queriesPerSecond', label: 'queries/s', style: 's-blue' },
        { key: 'joinsPerSecond', label: 'joins/s', style: 's-orange' },
        { key: 'updatesPerSecond', label: 'updates/s', style: 's-green' },
      ]),
      new LineChart(charts, 'chart-traffic', 'Peer traffic reported (MB/s)', [
        { key: 'sentMBPerSecond', label: 'sent by peers', style: 's-vermillion' },
        { key: 'receivedMBPerSecond', label: 'received by peers', style: 's-purple' },
      ]),
      new LineChart(charts, 'chart-offload', 'Offload: share of the reported bytes that came from peers (%, over the minute before each point)', [
        { key: 'offloadPercent', label: 'from peers', style: 's-green' },
      ], { max: 100 }),
    ];
    this.locality = new LocalityPanel();
    this.samples = [];
    this.windowSelect = document.getElementById('window');
    this.windowSelect.addEventListener('change', () => {
      this.drawCharts();
      this.get(this.localityPath()).then((l) => this.locality.update(l)).catch(() => {});
    });
    this.updates = 0;
    this.health = document.getElementById('health');
    this.healthChecks = 0;
    // A phone turned or a window resized: the charts take their new width at once.
    window.addEventListener('resize', () => {
      this.drawCharts();
      this.locality.draw();
    });
  }

  // Shown whatever the API answers: during a database outage the API may refuse the login
  // (accounts live in the database) while the health check still says what is wrong.
  async checkHealth() {
    let healthy = false;
    let text;
    try {
      const answer = await fetch(HEALTH, { cache: 'no-store' });
      const reason = (await answer.text()).trim();
      healthy = answer.ok;
      text = healthy ? 'Database and catalogue: serving' : `Not serving queries: ${reason || `HTTP ${answer.status}`}`;
    } catch (e) {
      text = `Health check unreachable: ${e.message}`;
    }
    this.health.textContent = text;
    this.health.classList.toggle('bad', !healthy);
    this.health.dataset.healthy = String(healthy);
    this.healthChecks += 1;
    this.health.dataset.checks = String(this.healthChecks);
  }

  // The locality figures over the window the charts show.
  localityPath() {
    return `locality?seconds=${Number(this.windowSelect.value)}`;
  }

  async get(path) {
    const answer = await fetch(new URL(path, API), { cache: 'no-store', credentials: 'same-origin' });
    if (!answer.ok) throw new Error(answer.status === 401 ? 'not logged in (401)' : `HTTP ${answer.status}`);
    return answer.json();
  }

  async poll() {
    const health = this.checkHealth();
    try {
      const last = this.samples.length > 0 ? this.samples[this.samples.length - 1].time : 0;
      const [summary, locations, files, series, locality] = await Promise.all([
        this.get('summary'),
        this.get('locations'),
        this.get('files'),
        this.get(last > 0 ? `timeseries?since=${last}` : 'timeseries'),
        this.get(this.localityPath()),
      ]);
      this.showSummary(summary);
      this.locality.update(locality);
      this.showLocations(locations);
      this.showFiles(files);
      this.addSamples(series);
      this.drawCharts();
      this.updates += 1;
      document.body.dataset.updates = String(this.updates);
      this.status.classList.remove('bad');
      this.status.textContent = `Updated ${fmt.clockSeconds(Date.now())}`;
    } catch (e) {
      this.status.classList.add('bad');
      this.status.textContent = `No answer from the tracker: ${e.message}; trying again`;
    }
    await health;
    setTimeout(() => this.poll(), POLL_MS);
  }

  showSummary(s) {
    for (const [key, , show] of TILES) {
      const dd = this.tiles.get(key);
      dd.textContent = show(s);
      dd.dataset.value = s[key] == null ? '' : String(s[key]);
    }
  }

  showLocations(l) {
    this.map.update(l.groups);
    const notes = [`${fmt.count(l.totalGroups)} ${l.totalGroups === 1 ? 'place' : 'places'}`];
    if (l.unlocatedPeers > 0) {
      notes.push(`${fmt.count(l.unlocatedPeers)} ${l.unlocatedPeers === 1 ? 'peer' : 'peers'} of unknown place (not on the map)`);
    }
    if (l.omittedGroups > 0) {
      notes.push(`${fmt.count(l.omittedGroups)} smaller places with ${fmt.count(l.omittedPeers)} peers not shown`);
    }
    document.getElementById('map-note').textContent = notes.join('; ');
    const body = document.querySelector('#places tbody');
    body.replaceChildren(...l.groups.slice(0, 8).map((g) => row([placeName(g), g.country, fmt.count(g.count)], [2])));
  }

  showFiles(f) {
    const body = document.querySelector('#files tbody');
    body.replaceChildren(...f.files.map((file, i) => {
      const tr = row([String(i + 1), file.name || '(not in the catalogue)', '', fmt.count(file.peers),
        fmt.bytes(file.bytes)], [0, 3, 4]);
      // The whole id is in the cell (so a copy takes all of it) and on hover; where the
      // table is narrow only its start and end show.
      const id = tr.children[2];
      id.className = 'id';
      id.title = `${file.id} (click to copy)`;
      const whole = document.createElement('span');
      whole.className = 'id-full';
      whole.textContent = file.id;
      const brief = document.createElement('span');
      brief.className = 'id-short';
      brief.setAttribute('aria-hidden', 'true');
      brief.textContent = fmt.shortId(file.id);
      id.append(whole, brief);
      id.addEventListener('click', () => navigator.clipboard?.writeText(file.id).catch(() => {}));
      tr.children[1].className = 'name';
      tr.dataset.id = file.id;
      tr.dataset.peers = String(file.peers);
      return tr;
    }));
    const more = f.totalFiles - f.files.length;
    document.getElementById('files-note').textContent =
      f.totalFiles === 0 ? 'No file is held by a live peer.' : more > 0 ? `${fmt.count(more)} more files not shown` : '';
  }

  addSamples(series) {
    const n = series.time.length;
    for (let i = 0; i < n; i += 1) {
      const s = {};
      for (const c of COLUMNS) s[c] = series[c][i];
      s.offloadPercent = s.offloadShare == null ? null : s.offloadShare * 100;
      this.samples.push(s);
    }
    if (this.samples.length === 0) return;
    const newest = this.samples[this.samples.length - 1].time;
    const keepFrom = this.samples.findIndex((s) => s.time >= newest - HOUR_MS);
    if (keepFrom > 0) this.samples.splice(0, keepFrom);
  }

  drawCharts() {
    const windowMs = Number(this.windowSelect.value) * 1000;
    const end = this.samples.length > 0 ? this.samples[this.samples.length - 1].time : Date.now();
    for (const c of this.charts) c.update(this.samples, windowMs, end);
  }
}

function row(cells, numeric) {
  const tr = document.createElement('tr');
  cells.forEach((content, i) => {
    const td = document.createElement('td');
    td.textContent = content;
    if (numeric.includes(i)) td.className = 'num';
    tr.appendChild(td);
  });
  return tr;
}

new Dashboard().poll();
