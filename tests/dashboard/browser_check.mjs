// Opens the dashboard in headless Chromium (puppeteer-core), logs in with HTTP Basic
// credentials, waits until the page has updated itself from the API a few times and prints
// what it rendered (tiles, map, charts, the locality panel, files) as one JSON object on
// standard output; saves a screenshot. Then it looks
// at the page on a phone (390 x 844): the page's width, where the tiles and the map are, the
// size of the chart labels. With OUTAGE_WAIT=1 it next prints the line READY and waits for
// the page to show that the tracker does not serve queries (the test stops the database).
// The end-to-end test compares the output with the tracker's state.
//
// Environment: DASHBOARD_URL, DASHBOARD_USER, DASHBOARD_PASSWORD (kept off the command
// line), CHROMIUM (the browser), NODE_MODULES (where npm ci put puppeteer-core), SCREENSHOT
// (PNG path), MIN_UPDATES and MIN_SAMPLES (what to wait for), TIMEOUT_MS.
// Exit status 0 with the JSON, 1 with a message on standard error.
import { createRequire } from 'node:module';
import { join } from 'node:path';

const env = (name, fallback) => {
  const v = process.env[name] ?? fallback;
  if (v === undefined) {
    console.error(`browser_check: ${name} is not set`);
    process.exit(1);
  }
  return v;
};

const url = env('DASHBOARD_URL');
const user = env('DASHBOARD_USER');
const password = env('DASHBOARD_PASSWORD');
const chromium = env('CHROMIUM', '/usr/bin/chromium');
const modules = env('NODE_MODULES');
const screenshot = env('SCREENSHOT');
const minUpdates = Number(env('MIN_UPDATES', '2'));
const minSamples = Number(env('MIN_SAMPLES', '3'));
const timeoutMs = Number(env('TIMEOUT_MS', '20000'));
const outageWait = env('OUTAGE_WAIT', '0') === '1';

const puppeteer = createRequire(join(modules, 'noop.js'))('puppeteer-core');

// The sandbox cannot start as root; only then is it turned off.
const args = ['--headless=new', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
  '--disable-extensions', '--disable-background-networking', '--disable-dev-shm-usage', '--hide-scrollbars',
  '--force-color-profile=srgb', '--font-render-hinting=none'];
if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');

// Other tests on the machine add and remove network namespaces and links; Chromium then
// cancels the requests in flight with ERR_NETWORK_CHANGED. The page polls again anyway, so
// these are counted apart rather than taken as the page's faults.
const networkChanged = (text) => text.includes('ERR_NETWORK_CHANGED');
let networkChanges = 0;
const problems = [];
let browser;
try {
  browser = await puppeteer.launch({ executablePath: chromium, args, headless: true, timeout: timeoutMs });
  const page = await browser.newPage();
  await page.setViewport({ width: 1440, height: 1000, deviceScaleFactor: 1 });
  page.on('console', (m) => {
    if (m.type() === 'error' && !networkChanged(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    const error = r.failure()?.errorText ?? '';
    if (networkChanged(error)) networkChanges += 1;
    else problems.push(`request failed: ${r.url()} ${error}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.url()}`);
  });
  await page.authenticate({ username: user, password });
  let first;
  for (let attempt = 1; ; attempt += 1) {
    try {
      first = await page.goto(url, { waitUntil: 'load', timeout: timeoutMs });
      break;
    } catch (e) {
      if (attempt >= 3 || !networkChanged(e.message)) throw e;
    }
  }
  const ready = page.waitForFunction(
    (updates, samples) => Number(document.body.dataset.updates || 0) >= updates &&
      Number(document.querySelector('#chart-peers svg.plot')?.getAttribute('data-samples') || 0) >= samples,
    { timeout: timeoutMs, polling: 200 }, minUpdates, minSamples);
  try {
    await ready;
  } catch (e) {
    // Say what the page showed instead, and keep its picture.
    const seen = await page.evaluate(() => ({
      status: document.getElementById('status')?.textContent,
      updates: document.body.dataset.updates,
      samples: document.querySelector('#chart-peers svg.plot')?.getAttribute('data-samples'),
    })).catch(() => ({}));
    await page.screenshot({ path: screenshot, fullPage: true }).catch(() => {});
    throw new Error(`${e.message}; the page showed ${JSON.stringify(seen)}`);
  }

  const rendered = await page.evaluate(() => {
    const tiles = {};
    for (const t of document.querySelectorAll('#tiles .tile')) {
      const dd = t.querySelector('dd');
      tiles[t.dataset.key] = { value: dd.dataset.value, text: dd.textContent, label: t.querySelector('dt').textContent };
    }
    const circles = [...document.querySelectorAll('#map circle.place')].map((c) => ({
      count: Number(c.getAttribute('data-count')),
      r: Number(c.getAttribute('r')),
      title: c.querySelector('title')?.textContent ?? '',
    }));
    const charts = {};
    for (const c of document.querySelectorAll('.chart')) {
      const series = {};
      for (const p of c.querySelectorAll('path.series')) {
        series[p.getAttribute('data-series')] = { samples: Number(p.getAttribute('data-samples')), d: p.getAttribute('d').length,
          defined: Number(p.getAttribute('data-defined')), last: p.getAttribute('data-last') };
      }
      charts[c.id] = { samples: Number(c.querySelector('svg.plot').getAttribute('data-samples') || 0), series };
    }
    const files = [...document.querySelectorAll('#files tbody tr')].map((tr) => ({
      id: tr.dataset.id,
      peers: Number(tr.dataset.peers),
      name: tr.children[1].textContent,
    }));
    const note = document.getElementById('locality-note');
    const shares = {};
    for (const t of document.querySelectorAll('#locality-tiles .tile')) {
      const dd = t.querySelector('dd');
      shares[t.dataset.key] = { value: dd.dataset.value, text: dd.textContent, label: t.querySelector('dt').textContent };
    }
    const locality = {
      note: note.textContent,
      answers: Number(note.dataset.answers),
      peers: Number(note.dataset.peers),
      shares,
      bars: [...document.querySelectorAll('#distances rect.bar')].map((r) => ({
        bucket: r.getAttribute('data-bucket'),
        count: Number(r.getAttribute('data-count')),
        height: Number(r.getAttribute('height')),
        label: r.getAttribute('data-label'),
      })),
    };
    return {
      title: document.title,
      locality,
      status: document.getElementById('status').textContent,
      updates: Number(document.body.dataset.updates),
      landDrawn: (document.querySelector('#map path.land')?.getAttribute('d') ?? '').length,
      mapNote: document.getElementById('map-note').textContent,
      tiles,
      circles,
      charts,
      files,
      windows: [...document.querySelectorAll('#window option')].map((o) => Number(o.value)),
    };
  });
  rendered.health = await page.evaluate(() => {
    const h = document.getElementById('health');
    return h ? { text: h.textContent, healthy: h.dataset.healthy, bad: h.classList.contains('bad') } : null;
  });
  await page.screenshot({ path: screenshot, fullPage: true });

  // The same page on a phone, once it has drawn itself at that width.
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
  const seen = await page.evaluate(() => Number(document.body.dataset.updates));
  await page.waitForFunction((n) => Number(document.body.dataset.updates) > n, { timeout: timeoutMs, polling: 200 }, seen);
  rendered.narrow = await page.evaluate(() => {
    const box = (node) => {
      const r = node.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, width: r.width, height: r.height };
    };
    // The size chart labels have on the screen: their font size times the plot's scale.
    let smallestLabelPx = Infinity;
    for (const svg of document.querySelectorAll('.chart svg.plot')) {
      const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
      for (const t of svg.querySelectorAll('.axis text')) {
        smallestLabelPx = Math.min(smallestLabelPx, parseFloat(getComputedStyle(t).fontSize) * scale);
      }
    }
    const idCell = document.querySelector('#files tbody td.id');
    return {
      viewport: window.innerWidth,
      scrollWidth: document.documentElement.scrollWidth,
      tiles: [...document.querySelectorAll('#tiles .tile')].map((t) => ({ key: t.dataset.key, ...box(t) })),
      map: box(document.querySelector('#map svg')),
      landDrawn: (document.querySelector('#map path.land')?.getAttribute('d') ?? '').length,
      files: box(document.getElementById('files')),
      locality: box(document.getElementById('locality')),
      distances: box(document.querySelector('#distances svg')),
      smallestLabelPx,
      peerTicks: [...document.querySelectorAll('#chart-peers .axis text[data-tick]')].map((t) => Number(t.dataset.tick)),
      // What shows: the short form; the whole id is in the cell but takes no room.
      idShown: (idCell?.querySelector('.id-short') ?? idCell)?.innerText.trim() ?? '',
      idFullWidth: idCell?.querySelector('.id-full')?.getBoundingClientRect().width ?? -1,
      idTitle: idCell ? idCell.title : '',
      idText: idCell ? idCell.textContent : '',
    };
  });
  await page.screenshot({ path: screenshot.replace(/\.png$/, '') + '-390.png', fullPage: true });

  if (outageWait) {
    console.log('READY');
    await page.waitForFunction(() => document.getElementById('health').dataset.healthy === 'false',
      { timeout: timeoutMs, polling: 200 });
    rendered.outage = await page.evaluate(() => {
      const h = document.getElementById('health');
      return { text: h.textContent, healthy: h.dataset.healthy, bad: h.classList.contains('bad'),
        visible: h.getBoundingClientRect().height > 0 && getComputedStyle(h).display !== 'none' };
    });
  }

  rendered.finalUrl = page.url();
  rendered.firstStatus = first ? first.status() : 0;
  rendered.problems = problems;
  rendered.networkChanges = networkChanges;
  console.log(JSON.stringify(rendered));
  await browser.close();
  process.exit(0);
} catch (e) {
  console.error(`browser_check: ${e.message}`);
  for (const p of problems) console.error(`  ${p}`);
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
