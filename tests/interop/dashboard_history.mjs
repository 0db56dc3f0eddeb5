// The dashboard's history charts in Debian's headless chromium
// (playwright-core) against a mining node that samples every 300 ms: each
// chart's drawn points are the route's samples of its figure, placed by
// time and scaled to the series' low and high; samples without a figure
// are left out; the page then follows the live route as it grows, and the
// page's policy is not broken by the drawing. Saves a screenshot. Runs in
// a private network namespace.
// Usage: node --import ./polyfill.mjs dashboard_history.mjs <tallyrigd> <seed binary> <screenshot.png>
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { chromium } from 'playwright-core'

const [bin, seedBin, shot] = process.argv.slice(2)
if (!bin || !seedBin || !shot) { console.error('usage: dashboard_history.mjs <tallyrigd> <seed> <png>'); process.exit(2) }

const PORT = 18442
const BASE = `http://127.0.0.1:${PORT}`
const home = mkdtempSync(join(tmpdir(), 'tallyrig-history-'))
const dataDir = join(home, 'data')
mkdirSync(dataDir, { mode: 0o700 })
const conf = join(home, 'tallyrig.yaml')
writeFileSync(conf, `data_dir: ${dataDir}
api:
  port: ${PORT}
  history_interval: 300ms
gossip:
  port: 14042
  enable_dht: false
  bootstrap_peers:
mining:
  enabled: true
  difficulty: 1
  min_items: 1
  heartbeat_interval: 1s
  broadcast_mode: none
headers:
  bhs_url: ""
  sync_on_boot: false
`)
execFileSync(seedBin, [join(dataDir, 'tallyrig.db'), String(Date.now())], { stdio: 'inherit' })

let log = ''
const node = spawn(bin, ['-config', conf, '-address', '1BoatSLRHtKNngkdXEeobR76b53LETtpyT'],
  { env: { HOME: home, PATH: process.env.PATH }, stdio: ['ignore', 'ignore', 'pipe'] })
node.stderr.on('data', (d) => { log += d.toString() })
const nodeExit = new Promise((resolve) => node.once('exit', (code, signal) => resolve({ code, signal })))

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
async function waitFor (what, fn, ms = 20000) {
  const end = Date.now() + ms
  let last
  for (;;) {
    try { const v = await fn(); if (v) return v } catch (e) { last = e }
    if (Date.now() > end) throw new Error(`timeout waiting for ${what}${last ? ': ' + last.message : ''}\n${log}`)
    await sleep(100)
  }
}

// The chart's geometry as the page documents it: a 120 x 32 box, time
// across from the first sample to the last, the value up between the
// series' low and high with 2 units of room, a flat series in the middle.
function expectedPoints (samples, key) {
  const pts = samples.filter((s) => typeof s[key] === 'number')
  if (pts.length === 0) return ''
  const t0 = pts[0].time_ms; const t1 = pts[pts.length - 1].time_ms
  const lo = Math.min(...pts.map((s) => s[key])); const hi = Math.max(...pts.map((s) => s[key]))
  return pts.map((s) => {
    const x = t1 > t0 ? (s.time_ms - t0) / (t1 - t0) * 120 : 120
    const y = hi > lo ? 30 - (s[key] - lo) / (hi - lo) * 28 : 16
    return `${x.toFixed(1)},${y.toFixed(1)}`
  }).join(' ')
}
const CHARTS = { 'chart-blocks-mined': 'blocks_mined', 'chart-hash-rate': 'hash_rate', 'chart-peers': 'peers',
  'chart-mempool': 'mempool', 'chart-blocks-received': 'blocks_received', 'chart-header-height': 'header_height' }

let context
try {
  await waitFor('a mined block and ten samples', async () => {
    const h = await (await fetch(`${BASE}/api/history`)).json()
    return h.samples.length >= 10 && h.samples.at(-1).blocks_mined > 0
  })
  context = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), 'tallyrig-chromium-')), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1000, height: 1400 }
  })
  await context.addInitScript(() => {
    window.__cspViolations = []
    document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`))
  })
  const page = context.pages()[0] ?? await context.newPage()
  const consoleErrors = []
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()) })
  page.on('pageerror', (e) => consoleErrors.push(e.message))
  const drawn = () => page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
    const line = document.querySelector(`#${id} polyline`)
    return [id, line ? line.getAttribute('points') : null]
  })), Object.keys(CHARTS))

  // 1. One answer of the real route, held still while the page draws it.
  const snapshot = await (await fetch(`${BASE}/api/history`)).text()
  const frozen = JSON.parse(snapshot)
  let served = 0
  await page.route(`${BASE}/api/history`, (route) => {
    served++
    route.fulfill({ status: 200, contentType: 'application/json', body: snapshot })
  })
  await page.goto(BASE + '/')
  await waitFor('charts drawn', async () => Object.values(await drawn()).every((p) => p !== null))
  assert.ok(served >= 1)
  const got = await drawn()
  for (const [id, key] of Object.entries(CHARTS)) {
    const want = expectedPoints(frozen.samples, key)
    assert.equal(got[id], want, `${id} from "${key}"`)
    assert.equal(got[id].split(' ').length, frozen.samples.filter((s) => typeof s[key] === 'number').length, id)
  }
  // The mining node has every figure; the header height is 0 without a
  // header service, a flat line through the middle.
  assert.equal(got['chart-hash-rate'].split(' ').length, frozen.samples.length)
  assert.match(got['chart-header-height'], /^0\.0,16\.0 .* 120\.0,16\.0$/)
  assert.equal(await page.textContent('#received-now'), String(frozen.samples.at(-1).blocks_received))
  const span = frozen.samples.at(-1).time_ms - frozen.samples[0].time_ms
  assert.ok(span < 60000)
  assert.equal(await page.textContent('#history-note'), `${frozen.samples.length} samples over ${Math.round(span / 1000)} s`)
  // Drawn for real: the line has an extent on the page.
  const box = await page.$eval('#chart-blocks-mined polyline', (e) => { const r = e.getBoundingClientRect(); return [r.width, r.height] })
  assert.ok(box[0] > 50 && box[1] > 0, `blocks mined line ${box}`)

  // 2. A node without mining or header sync: those samples carry nulls,
  // and their charts draw only what is there.
  const mixed = { capacity: 1440, interval_ms: 60000, samples: [
    { time_ms: 1000, hash_rate: null, peers: 2, blocks_mined: null, blocks_received: 0, mempool: null, header_height: null },
    { time_ms: 61000, hash_rate: 10, peers: 4, blocks_mined: 1, blocks_received: 3, mempool: 2, header_height: 900000 },
    { time_ms: 121000, hash_rate: 30, peers: 3, blocks_mined: 2, blocks_received: 3, mempool: 0, header_height: 900001 }] }
  await page.unroute(`${BASE}/api/history`)
  await page.route(`${BASE}/api/history`, (route) => route.fulfill({ json: mixed }))
  await page.reload()
  await waitFor('mixed charts', async () => (await drawn())['chart-peers'] === expectedPoints(mixed.samples, 'peers'))
  assert.equal(await page.textContent('#history-note'), '3 samples over 2 min')
  assert.deepEqual(await drawn(), {
    'chart-blocks-mined': '0.0,30.0 120.0,2.0',
    'chart-hash-rate': '0.0,30.0 120.0,2.0',
    'chart-peers': '0.0,30.0 60.0,2.0 120.0,16.0',
    'chart-mempool': '0.0,2.0 120.0,30.0',
    'chart-blocks-received': '0.0,30.0 60.0,2.0 120.0,2.0',
    'chart-header-height': '0.0,30.0 120.0,2.0'
  })

  // 3. The live route: the page reads it again once a sample is due, and
  // draws the node's newer samples.
  await page.unroute(`${BASE}/api/history`)
  await page.reload()
  await waitFor('live history beyond the snapshot', async () =>
    (await drawn())['chart-peers']?.split(' ').length > frozen.samples.length + 10, 15000)
  const live = (await drawn())['chart-peers'].split(' ').length
  await waitFor('the next poll redraws', async () => (await drawn())['chart-peers'].split(' ').length > live, 12000)

  mkdirSync(dirname(shot), { recursive: true })
  await page.screenshot({ path: shot, fullPage: true })
  assert.deepEqual(consoleErrors, [])
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), [])
  console.log('dashboard history: ok')
} finally {
  if (context) await context.close().catch(() => {})
  if (node.exitCode === null) node.kill('SIGTERM')
  const e = await nodeExit
  if (e.code !== 0) console.error(`node exited ${JSON.stringify(e)}\n${log}`)
  rmSync(home, { recursive: true, force: true })
}
