// A mining node with the native broadcaster, against a fake WhatsOnChain
// (TLS, at its real name: see claims_mining.sh), a fake ARC and a fake
// Block Headers Service. The node mines, funds and signs its mint
// transactions and posts them; ARC takes the first two. The claims show as
// pending on /api/claims; then the fake chain mines them in a block (the
// BSV TypeScript SDK builds the block's merkle paths), the header service's
// tip moves to it, and the node, asking ARC on its own schedule, shows both
// claims confirmed at that height — proved against the header it synced —
// on /api/claims, on its blocks, and on the dashboard in a browser.
// Usage (inside the namespaces): node --import ./polyfill.mjs claims_mining.mjs <tallyrigd> <dir with woc.key, woc.crt>
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { createServer as createTLSServer } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { MerklePath, Hash, Utils, Transaction, PrivateKey, P2PKH } from '@bsv/sdk'
import { chromium } from 'playwright-core'

const [bin, certDir] = process.argv.slice(2)
if (!bin || !certDir) { console.error('usage: claims_mining.mjs <tallyrigd> <cert dir>'); process.exit(2) }

const API_PORT = 18632
const WIF = 'KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn'
const fundingAddress = PrivateKey.fromWif(WIF).toAddress()
const fundingScript = new P2PKH().lock(fundingAddress).toHex()
const digest = (text) => Utils.toHex(Hash.sha256(Utils.toArray(text, 'utf8')))
const dsha = (hex) => Utils.toHex(Hash.hash256(Utils.toArray(hex, 'hex').reverse()).reverse())
const json = (res, status, body) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)) }
const listen = (srv, port = 0) => new Promise((resolve) => srv.listen(port, '127.0.0.1', () => resolve(srv.address().port)))

// WhatsOnChain: one unspent output of the funding address.
const fundingTx = digest('claims mining funding')
const wocAsked = []
const woc = createTLSServer({ key: readFileSync(join(certDir, 'woc.key')), cert: readFileSync(join(certDir, 'woc.crt')) }, (req, res) => {
  wocAsked.push(req.url)
  if (req.url === `/v1/bsv/main/address/${fundingAddress}/unspent`) {
    return json(res, 200, [{ tx_hash: fundingTx, tx_pos: 0, value: 100000, height: 5 }])
  }
  if (req.url === `/v1/bsv/main/tx/hash/${fundingTx}`) {
    return json(res, 200, { txid: fundingTx, vout: [{ n: 0, value: 0.001, scriptPubKey: { hex: fundingScript } }] })
  }
  json(res, 404, {})
})
await listen(woc, 443)

// The chain: heights 0..tip; the block at MINED_AT holds the claims once
// they are mined.
const MINED_AT = 11
let tip = MINED_AT - 1
let minedRoot = null
const headerHash = (h) => digest('claims mining header ' + h)
const header = (h) => ({
  height: h,
  hash: headerHash(h),
  version: 1,
  merkleRoot: h === MINED_AT && minedRoot ? minedRoot : digest('claims mining merkle ' + h),
  creationTimestamp: 1700000000 + h,
  difficultyTarget: 0x1d00ffff,
  nonce: h,
  prevBlockHash: h === 0 ? '0'.repeat(64) : headerHash(h - 1)
})
const bhs = createServer((req, res) => {
  const url = new URL(req.url, 'http://x')
  if (url.pathname === '/api/v1/chain/tip/longest') return json(res, 200, { header: header(tip), state: 'LONGEST_CHAIN', chainWork: '1', height: tip })
  if (url.pathname === '/api/v1/chain/header/byHeight') {
    const h = Number(url.searchParams.get('height'))
    return h >= 0 && h <= tip ? json(res, 200, [header(h)]) : json(res, 404, [])
  }
  const state = url.pathname.match(/^\/api\/v1\/chain\/header\/state\/([0-9a-f]{64})$/)
  if (state) {
    for (let h = 0; h <= tip; h++) if (headerHash(h) === state[1]) return json(res, 200, { header: {}, state: 'LONGEST_CHAIN', chainWork: '1', height: h })
  }
  json(res, 404, {})
})
const bhsPort = await listen(bhs)

// ARC: takes the first two mint transactions (each checked by the SDK),
// refuses the rest; answers their status from the fake chain.
const accepted = []
const paths = new Map()
const statusAsked = []
const arc = createServer((req, res) => {
  let body = ''
  req.on('data', (d) => { body += d })
  req.on('end', () => {
    if (req.method === 'POST' && req.url === '/v1/tx') {
      const tx = Transaction.fromHex(JSON.parse(body).rawTx)
      if (accepted.length >= 2) return json(res, 465, { status: 465, title: 'Fee too low', txStatus: 'REJECTED' })
      accepted.push(tx.id('hex'))
      return json(res, 200, { status: 200, title: 'OK', txid: tx.id('hex'), txStatus: 'SEEN_ON_NETWORK' })
    }
    const m = req.method === 'GET' && req.url.match(/^\/v1\/tx\/([0-9a-f]{64})$/)
    if (m) {
      statusAsked.push(m[1])
      if (paths.has(m[1])) {
        return json(res, 200, { txid: m[1], txStatus: 'MINED', blockHash: headerHash(MINED_AT), blockHeight: MINED_AT, merklePath: paths.get(m[1]) })
      }
      if (accepted.includes(m[1])) return json(res, 200, { txid: m[1], txStatus: 'SEEN_ON_NETWORK' })
    }
    json(res, 404, { status: 404, title: 'Not found' })
  })
})
const arcPort = await listen(arc)

// Mines the accepted transactions in a block of four: a coinbase, the two
// claims and one more; every leaf's path comes from the SDK.
function mineBlock () {
  const txids = [digest('coinbase'), accepted[0], accepted[1], digest('another tx')]
  const l1 = [dsha(txids[1] + txids[0]), dsha(txids[3] + txids[2])]
  minedRoot = dsha(l1[1] + l1[0])
  for (const i of [1, 2]) {
    const p = new MerklePath(MINED_AT, [
      [{ offset: i, hash: txids[i], txid: true }, { offset: i ^ 1, hash: txids[i ^ 1] }],
      [{ offset: (i >> 1) ^ 1, hash: l1[(i >> 1) ^ 1] }]
    ])
    assert.equal(p.computeRoot(txids[i]), minedRoot)
    paths.set(txids[i], p.toHex())
  }
  tip = MINED_AT
}

const home = mkdtempSync(join(tmpdir(), 'tallyrig-claims-mining-'))
const dataDir = join(home, 'data')
mkdirSync(join(home, '.tallyrig'))
mkdirSync(dataDir, { mode: 0o700 })
writeFileSync(join(home, '.tallyrig', 'tallyrig.yaml'), `data_dir: ${dataDir}
api:
  port: ${API_PORT}
gossip:
  port: 14232
  enable_dht: false
  bootstrap_peers:
wallet:
  key: ${WIF}
mining:
  enabled: true
  difficulty: 1
  heartbeat_interval: 2s
  min_items: 1
  broadcast_mode: native
  token_id: claims-mining-token
  arc_url: http://127.0.0.1:${arcPort}
headers:
  bhs_url: http://127.0.0.1:${bhsPort}
  sync_on_boot: true
  poll_interval: 1s
`)

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
let log = ''
async function waitFor (what, fn, ms) {
  const end = Date.now() + ms
  let last
  for (;;) {
    try { const v = await fn(); if (v) return v } catch (e) { last = e }
    if (Date.now() > end) throw new Error(`timeout waiting for ${what}${last ? ': ' + last.message : ''}\n${log}`)
    await sleep(250)
  }
}
const get = async (path) => {
  const r = await fetch(`http://127.0.0.1:${API_PORT}${path}`)
  assert.equal(r.status, 200, path)
  return r.json()
}

const node = spawn(bin, ['-address', '1BoatSLRHtKNngkdXEeobR76b53LETtpyT'], { env: { HOME: home, PATH: process.env.PATH }, stdio: ['ignore', 'ignore', 'pipe'] })
node.stderr.on('data', (d) => { log += d.toString() })
const exit = new Promise((resolve) => node.once('exit', (code, signal) => resolve({ code, signal })))
try {
  // Mined, claimed, accepted by ARC: pending, and not asked about before
  // the first minute has passed.
  const pending = await waitFor('two pending claims', async () => {
    const c = await get('/api/claims')
    return c.length === 2 && c.every((x) => x.status === 'pending' && x.attempts === 0) && c
  }, 60000)
  assert.deepEqual(pending.map((c) => c.txid).sort(), [...accepted].sort())
  const pendingAt = Date.now()
  assert.deepEqual(statusAsked, [])
  assert.ok(wocAsked.includes(`/v1/bsv/main/address/${fundingAddress}/unspent`), JSON.stringify(wocAsked))
  mineBlock()

  const confirmed = await waitFor('confirmed claims', async () => {
    const c = await get('/api/claims')
    return c.length === 2 && c.every((x) => x.status === 'confirmed') && c
  }, 110000)
  assert.ok(Date.now() - pendingAt > 30000, 'checked on the schedule, not at once')
  for (const c of confirmed) {
    assert.equal(c.bsv_block_height, MINED_AT)
    assert.equal(c.bsv_block_hash, headerHash(MINED_AT))
    assert.ok(c.proved_at >= c.created_at)
    assert.equal(c.next_check_at, null)
    const block = await get(`/api/blocks/${c.block_hash}`)
    assert.equal(block.mint_txid, c.txid)
    assert.equal(block.claim.status, 'confirmed')
  }
  const listed = await get('/api/blocks?limit=200')
  assert.equal(listed.filter((b) => b.claim?.status === 'confirmed').length, 2)
  for (const tx of accepted) assert.match(log, new RegExp(`Claim ${tx.slice(0, 16)} confirmed at BSV height ${MINED_AT}`))
  assert.doesNotMatch(log, /NOT confirmed/)

  // The dashboard lists the five newest blocks and the node keeps mining,
  // so the claimed blocks have moved down: the page is handed the node's
  // longer list instead, unchanged.
  const BASE = `http://127.0.0.1:${API_PORT}`
  const profile = mkdtempSync(join(tmpdir(), 'tallyrig-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync']
  })
  try {
    const page = context.pages()[0] ?? await context.newPage()
    const errors = []
    page.on('pageerror', (e) => errors.push(e.message))
    await page.route((url) => url.pathname === '/api/blocks', async (route) => {
      route.fulfill({ response: await route.fetch({ url: `${BASE}/api/blocks?limit=200` }) })
    })
    await page.goto(BASE + '/')
    const claimCells = () => page.$$eval('#blocks-body tr', (trs) => trs.map((tr) => tr.children[5]?.textContent))
    const cells = await waitFor('claims on the dashboard', async () => {
      const c = await claimCells()
      return c.filter((t) => t === `confirmed at height ${MINED_AT}`).length === 2 && c
    }, 15000)
    // The other blocks' claims were refused: no transaction, nothing shown.
    assert.deepEqual([...new Set(cells)].sort(), ['--', `confirmed at height ${MINED_AT}`])
    assert.deepEqual(errors, [])
  } finally {
    await context.close()
    rmSync(profile, { recursive: true, force: true })
  }
  console.log('claims mining: ok')
} finally {
  node.kill('SIGTERM')
  const e = await exit
  woc.close()
  bhs.close()
  arc.close()
  rmSync(home, { recursive: true, force: true })
  assert.deepEqual(e, { code: 0, signal: null }, log)
}
