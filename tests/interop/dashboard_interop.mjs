// The dashboard in Debian's headless chromium (driven by playwright-core)
// against a running node whose database the test seeded: the cards and
// tables fill from the API, markup in stored texts shows as text, the
// formatters give their documented examples, a click on the address copies
// it, stopping the node turns the pill to "Offline", and the page logs no
// console errors. Saves a screenshot. Runs in a private network namespace.
// Usage: node --import ./polyfill.mjs dashboard_interop.mjs <tallyrigd> <seed binary> <screenshot.png>
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname } from 'node:path'
import { createServer } from 'node:net'
import { chromium } from 'playwright-core'

const [bin, seedBin, shot] = process.argv.slice(2)
if (!bin || !seedBin || !shot) { console.error('usage: dashboard_interop.mjs <tallyrigd> <seed> <png>'); process.exit(2) }

// PORT is held by a blocker, so the node takes the fallback port PORT + 1.
const PORT = 18432
const BASE = `http://127.0.0.1:${PORT + 1}`
const ADDR = '1BoatSLRHtKNngkdXEeobR76b53LETtpyT'
const home = mkdtempSync(join(tmpdir(), 'tallyrig-dash-interop-'))
const dataDir = join(home, 'data')
mkdirSync(join(home, '.tallyrig'))
mkdirSync(dataDir, { mode: 0o700 })
writeFileSync(join(home, '.tallyrig', 'tallyrig.yaml'), `data_dir: ${dataDir}
api:
  port: ${PORT}
gossip:
  port: 14032
  enable_dht: false
  bootstrap_peers:
mining:
  enabled: false
headers:
  bhs_url: ""
  sync_on_boot: false
`)
execFileSync(seedBin, [join(dataDir, 'tallyrig.db'), String(Date.now())], { stdio: 'inherit' })

const blocker = createServer(() => {})
await new Promise((resolve) => blocker.listen(PORT, '127.0.0.1', resolve))

let log = ''
const node = spawn(bin, ['-address', ADDR], { env: { HOME: home, PATH: process.env.PATH }, stdio: ['ignore', 'ignore', 'pipe'] })
node.stderr.on('data', (d) => { log += d.toString() })
const nodeExit = new Promise((resolve) => node.once('exit', (code, signal) => resolve({ code, signal })))

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
async function waitFor (what, fn, ms = 15000) {
  const end = Date.now() + ms
  let last
  for (;;) {
    try { const v = await fn(); if (v) return v } catch (e) { last = e }
    if (Date.now() > end) throw new Error(`timeout waiting for ${what}${last ? ': ' + last.message : ''}\n${log}`)
    await sleep(100)
  }
}

let context
try {
  await waitFor('the node', async () => (await fetch(`${BASE}/health`)).ok)
  assert.match(log, new RegExp(`\\[api\\] WARNING: Using fallback port ${PORT + 1} \\(primary ${PORT} was in use\\)\n`))
  assert.match(log, new RegExp(`\\[daemon\\] HTTP API on port ${PORT + 1}\n`))
  const status = await (await fetch(`${BASE}/status`)).json()

  // The routes of the running node over HTTP, on its seeded database.
  const get = async (path, method = 'GET') => {
    const r = await fetch(BASE + path, { method })
    return { status: r.status, type: r.headers.get('content-type'), allow: r.headers.get('allow'), body: await r.text() }
  }
  const blocks = JSON.parse((await get('/api/blocks')).body)
  assert.deepEqual(blocks.map((b) => b.height), [3, 2, 1])
  assert.deepEqual(Object.keys(blocks[1]), ['hash', 'height', 'prev_hash', 'merkle_root', 'miner_address', 'timestamp',
    'bits', 'nonce', 'version', 'item_count', 'is_own', 'source_peer', 'created_at'])
  const routeCases = [
    ['/health', 200, new RegExp(`^\\{"build":\\{"build_type":"[^"]+","commit":"[^"]+","version":"0\\.2\\.0"\\},"node_id":"${status.node_id.slice(0, 16)}","peers":0,"status":"ok","uptime_ms":\\d+,"version":"0.1.0"\\}\n$`)],
    ['/api/blocks/count', 200, /^\{"own":2,"total":3\}\n$/],
    ['/api/blocks/latest', 200, /^\{"hash":"000ccc3{58}","height":3,/],
    ['/api/blocks/000bbb' + '2'.repeat(58), 200, /"miner_address":"\\u003cimg src=x onerror=\\"window.__pwned=2\\"\\u003e"/],
    ['/api/blocks/nope', 404, /^\{"error":"block not found"\}\n$/],
    ['/api/blocks?limit=2&offset=-5', 200, /^\[\{"hash":"000ccc[^\]]*"height":2,/],
    ['/api/tokens', 200, /"name":"\\u003cimg src=x onerror=\\"window.__pwned=1\\"\\u003e"/],
    ['/api/peers', 200, /"reputation_score":77/],
    ['/api/portfolio', 200, /^\{"holdings":\[\],"summary":\{"total_value":0,"total_spent":0,"total_revenue":0,"total_pnl":0\}\}\n$/],
    ['/api/mining/status', 200, /^\{"enabled":false\}\n$/],
    ['/api/headers/verify?root=ab&height=x', 400, /^\{"error":"height must be an integer"\}\n$/],
    ['/api/headers/verify?height=1', 400, /^\{"error":"root and height query params required"\}\n$/],
    ['/dashboard', 404, /^404 page not found\n$/]
  ]
  for (const [path, code, re] of routeCases) {
    const r = await get(path)
    assert.equal(r.status, code, path)
    assert.match(r.body, re, path)
    if (code !== 404 || path.startsWith('/api')) assert.equal(r.type, 'application/json', path)
  }
  const head = await get('/health', 'HEAD')
  assert.equal(head.status, 200)
  assert.equal(head.body, '')
  const post = await get('/api/blocks', 'POST')
  assert.equal(post.status, 405)
  assert.equal(post.allow, 'GET, HEAD')
  assert.equal((await get('/')).type, 'text/html; charset=utf-8')

  context = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), 'tallyrig-chromium-')), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1000, height: 1200 }
  })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE })
  // Whatever the page's Content-Security-Policy blocks is recorded here (as
  // well as logged to the console, which must stay free of errors).
  await context.addInitScript(() => {
    window.__cspViolations = []
    document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`))
  })
  const page = context.pages()[0] ?? await context.newPage()
  const consoleErrors = []
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()) })
  page.on('pageerror', (e) => consoleErrors.push(e.message))

  // Load-time texts come straight from the page.
  await page.route(`${BASE}/api/**`, (route) => route.abort())
  await page.route(`${BASE}/status`, (route) => route.abort())
  const served = await page.goto(BASE + '/')
  const csp = (await served.allHeaders())['content-security-policy']
  assert.match(csp, /script-src 'sha256-[A-Za-z0-9+/]{43}='/)
  assert.match(csp, /style-src 'sha256-[A-Za-z0-9+/]{43}='/)
  assert.match(csp, /connect-src 'self'/)
  assert.match(csp, /frame-ancestors 'none'/)
  assert.ok(!csp.includes('unsafe'), csp)
  assert.equal(await page.title(), 'Tallyrig Dashboard')
  assert.equal(await page.textContent('#blocks-body'), 'Loading...')
  assert.equal(await page.textContent('#hash-unit'), 'H/s')
  await page.unrouteAll()
  consoleErrors.length = 0

  const txt = (sel) => page.textContent(sel)
  const rows = (sel) => page.$$eval(`${sel} tr`, (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)))

  // 1. The real node, mining disabled.
  await page.reload()
  await waitFor('blocks table', async () => (await rows('#blocks-body')).length === 3 && (await txt('#uptime')) !== '--')
  assert.deepEqual(await rows('#blocks-body'), [
    ['3', '000ccc333333...', '1MinerOwnAdd...', '1m ago', 'own', 'confirmed at height 900001'],
    ['2', '000bbb222222...', '<img src=x o...', '2d ago', 'peer', '--'],
    ['1', '000aaa111111...', '1MinerOwnAdd...', '3h ago', 'own', 'pending']
  ])
  assert.deepEqual(await page.$$eval('#blocks-body td.claim', (tds) => tds.map((td) => [td.className, td.title])),
    [['claim confirmed', 'confirmed'], ['claim pending', 'pending']])
  assert.equal(await page.$eval('#blocks-body td.claim.confirmed', (e) => getComputedStyle(e).color), 'rgb(34, 197, 94)')
  const peerRows = (await rows('#peers-body')).sort((a, b) => (a[0] < b[0] ? -1 : 1))
  assert.deepEqual(peerRows, [['12D3KooWSecondPe...', 'active', '50'], ['<b id="pwn">bold...', 'active', '77']])
  // Markup from the node stayed text.
  assert.equal(await page.$('#pwn'), null)
  assert.equal(await page.$('#blocks-body img'), null)
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
  assert.equal(await txt('#status-text'), 'Idle')
  assert.equal(await txt('#hash-rate'), '0')
  assert.equal(await txt('#hash-unit'), 'H/s')
  assert.equal(await txt('#wallet-address'), '--')
  for (const id of ['#blocks-mined', '#difficulty', '#mempool']) assert.equal(await txt(id), '--', id)
  assert.equal(await txt('#peers'), '0')
  assert.match(await txt('#uptime'), /^\d+s$/)
  assert.equal(await txt('#node-line'), `Node ${status.node_id.slice(0, 16)}...`)
  const badge = await page.$eval('#blocks-body tr:nth-child(2) .badge', (e) => getComputedStyle(e).color)
  assert.equal(badge, 'rgb(87, 83, 78)', 'peer badge in --text-muted')

  // 2. A mining node's status (the mining service answers through this
  // route); everything else still comes from the node.
  const mining = {
    enabled: true, is_mining: true, blocks_mined: 12, difficulty: 4, mempool_size: 3, hash_rate: 2345678,
    miner_address: ADDR,
    network: { total_network_blocks: 57, blocks_until_adjust: 0, target_block_time_s: 600, adjustment_period: 144, target: '0000ffffffffffffffffffff' }
  }
  await page.route(`${BASE}/api/mining/status`, (route) => route.fulfill({ json: mining }))
  await page.reload()
  await waitFor('mining values', async () => (await txt('#blocks-mined')) === '12')
  assert.equal(await txt('#hash-rate'), '2.3')
  assert.equal(await txt('#hash-unit'), 'MH/s')
  // The miner's recent rate wins over the lifetime average when given.
  mining.recent_hash_rate = 17654321
  await waitFor('recent rate', async () => (await txt('#hash-rate')) === '17.7')
  assert.equal(await txt('#hash-unit'), 'MH/s')
  assert.equal(await txt('#difficulty'), '4')
  assert.equal(await txt('#difficulty-sub'), 'target: 0000ffffffff...')
  assert.equal(await txt('#mempool'), '3')
  assert.equal(await txt('#net-blocks'), '57')
  assert.equal(await txt('#net-until'), '--')
  assert.equal(await txt('#net-target'), '10min')
  assert.equal(await txt('#net-period'), '144 blocks')
  assert.equal(await txt('#status-text'), 'Mining')
  assert.equal(await txt('#wallet-address'), ADDR)
  await page.click('#wallet-address')
  await waitFor('toast', async () => (await page.$eval('#toast', (e) => getComputedStyle(e).opacity)) === '1', 3000)
  assert.equal(await txt('#toast'), 'Address copied!')
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), ADDR)
  await waitFor('toast hidden', async () => (await page.$eval('#toast', (e) => getComputedStyle(e).opacity)) === '0', 3000)

  // The formatters' documented examples.
  const f = await page.evaluate(() => {
    const t = window.tallyrigFormat
    return {
      hr: [999, 1500, 2345678].map((r) => { const x = t.hashRate(r); return x.value + ' ' + x.unit }),
      up: [59999, 3600000, 90061000].map(t.uptime),
      bt: [600, 45].map(t.blockTime),
      age: t.age(Date.now() - 90000),
      claim: [{ status: 'confirmed', bsv_block_height: 7 }, { status: 'unproved', bsv_block_height: 7 },
        { status: 'mismatch' }, { status: 'rejected' }, { status: 'double_spent' }, { status: 'pending' }, null]
        .map((c) => t.claim(c).text)
    }
  })
  assert.deepEqual(f, {
    hr: ['999 H/s', '1.5 KH/s', '2.3 MH/s'], up: ['59s', '1h 0m', '1d 1h 1m'], bt: ['10min', '45s'], age: '1m ago',
    claim: ['confirmed at height 7', 'pending', 'failed', 'failed', 'failed', 'pending', '--']
  })

  mkdirSync(dirname(shot), { recursive: true })
  // On a phone the page fits its width: nothing scrolls sideways (the
  // tables scroll inside their own frames), with the longest values shown.
  for (const width of [375, 320]) {
    await page.setViewportSize({ width, height: 812 })
    const overflow = await page.evaluate(() => {
      const vw = document.documentElement.clientWidth
      const wide = [...document.querySelectorAll('body *')]
        .filter((e) => !e.closest('.table-wrap') && e.getBoundingClientRect().right > vw + 0.5)
        .map((e) => (e.id ? '#' + e.id : e.className || e.tagName))
      return { scroll: document.documentElement.scrollWidth, vw, wide: wide.slice(0, 5) }
    })
    assert.ok(overflow.scroll <= overflow.vw, `page ${overflow.scroll}px wide in a ${width}px viewport: ${overflow.wide}`)
    assert.deepEqual(overflow.wide, [], `wider than ${width}px`)
  }
  await page.screenshot({ path: shot.replace(/\.png$/, '-phone.png'), fullPage: true })
  await page.setViewportSize({ width: 1000, height: 1200 })
  await page.screenshot({ path: shot, fullPage: true })
  assert.deepEqual(consoleErrors, [])
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), [])
  // The policy is enforced: markup that the page did not ship runs no script.
  assert.equal(await page.evaluate(() => {
    const s = document.createElement('script')
    s.textContent = 'window.__injected = 1'
    document.body.appendChild(s)
    return window.__injected
  }), undefined)
  await waitFor('the violation report', async () => (await page.evaluate(() => window.__cspViolations.length)) === 1, 3000)
  consoleErrors.length = 0
  await page.evaluate(() => { window.__cspViolations = [] })

  // 3. The node stops: the page keeps its values and shows "Offline".
  await page.unrouteAll()
  node.kill('SIGTERM')
  assert.deepEqual(await nodeExit, { code: 0, signal: null }, log)
  await waitFor('Offline pill', async () => (await txt('#status-text')) === 'Offline', 8000)
  assert.equal((await rows('#blocks-body')).length, 3)
  assert.equal(await txt('#blocks-mined'), '12')
  assert.equal(await page.$eval('#status-pill', (e) => getComputedStyle(e).color), 'rgb(239, 68, 68)')

  // 4. A node bound beyond loopback wants its token on every route but the
  // page: the page takes it once from its address, or asks for it, and
  // keeps it nowhere but in memory.
  const TOKEN = 'browser-test-token'
  const PORT2 = PORT + 5
  const BASE2 = `http://127.0.0.1:${PORT2}`
  const conf2 = join(home, 'bound.yaml')
  writeFileSync(conf2, `data_dir: ${dataDir}
api:
  port: ${PORT2}
  bind: 0.0.0.0
  token: ${TOKEN}
gossip:
  port: 14033
  enable_dht: false
  bootstrap_peers:
mining:
  enabled: false
headers:
  bhs_url: ""
  sync_on_boot: false
`)
  log = ''
  const node2 = spawn(bin, ['-config', conf2, '-address', ADDR], { env: { HOME: home, PATH: process.env.PATH }, stdio: ['ignore', 'ignore', 'pipe'] })
  node2.stderr.on('data', (d) => { log += d.toString() })
  const node2Exit = new Promise((resolve) => node2.once('exit', (code, signal) => resolve({ code, signal })))
  try {
    await waitFor('the bound node', async () => (await fetch(`${BASE2}/`)).ok)
    assert.equal((await fetch(`${BASE2}/status`)).status, 401)
    assert.equal((await fetch(`${BASE2}/status`, { headers: { Authorization: `Bearer ${TOKEN}` } })).status, 200)
    for (const how of ['fragment', 'prompt']) {
      const asked = []
      const onDialog = (d) => { asked.push(d.type()); d.accept(TOKEN) }
      page.on('dialog', onDialog)
      await page.goto(how === 'fragment' ? `${BASE2}/#token=${TOKEN}` : `${BASE2}/`)
      await waitFor(`blocks with the token from the ${how}`, async () => (await rows('#blocks-body')).length === 3, 15000)
      page.off('dialog', onDialog)
      assert.deepEqual(asked, how === 'fragment' ? [] : ['prompt'], how)
      assert.equal(await page.evaluate(() => location.hash), '', 'the token left the address bar')
      assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]), [0, 0, ''])
    }
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), [])
  } finally {
    node2.kill('SIGTERM')
  }
  assert.deepEqual(await node2Exit, { code: 0, signal: null }, log)
  console.log('dashboard interop: ok')
} finally {
  if (context) await context.close().catch(() => {})
  if (node.exitCode === null) node.kill('SIGKILL')
  blocker.close()
  rmSync(home, { recursive: true, force: true })
}
