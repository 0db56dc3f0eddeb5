// Mint claims followed into a BSV block and proved with the node's own
// headers. The BSV TypeScript SDK builds a block of five transactions and
// the merkle paths (BUMP) of two of them; a fake ARC answers MINED with
// those paths (the second with one byte flipped), a fake Block Headers
// Service serves the chain up to the block with the SDK's merkle root. The
// real node, with the native broadcaster and a database seeded with two own
// blocks claimed by those transactions:
//   1. with header sync off reports the first "unproved" (ARC's word alone
//      proves nothing);
//   2. with header sync on reports it "confirmed" at the block's height and
//      the flipped one "mismatch", logged and never confirmed.
// Runs in a private network namespace.
// Usage: node --import ./polyfill.mjs claims_interop.mjs <tallyrigd> <seed binary>
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { MerklePath, Hash, Utils } from '@bsv/sdk'

const [bin, seedBin] = process.argv.slice(2)
if (!bin || !seedBin) { console.error('usage: claims_interop.mjs <tallyrigd> <seed>'); process.exit(2) }

const API_PORT = 18532
const ARC_KEY = 'arc-interop-secret'
const HEIGHT = 20

// Display-order hex throughout, as the SDK and the services speak it.
const dsha = (hex) => Utils.toHex(Hash.hash256(Utils.toArray(hex, 'hex').reverse()).reverse())
const digest = (text) => Utils.toHex(Hash.sha256(Utils.toArray(text, 'utf8')))
const txids = [0, 1, 2, 3, 4].map((i) => digest('claims interop tx ' + i))
const levels = [txids]
while (levels[levels.length - 1].length > 1) {
  const cur = levels[levels.length - 1]
  const next = []
  for (let i = 0; i < cur.length; i += 2) next.push(dsha((i + 1 < cur.length ? cur[i + 1] : cur[i]) + cur[i]))
  levels.push(next)
}
const pathOf = (i) => new MerklePath(HEIGHT, [
  [{ offset: i, hash: txids[i], txid: true }, { offset: i ^ 1, hash: txids[i ^ 1] }],
  [{ offset: (i >> 1) ^ 1, hash: levels[1][(i >> 1) ^ 1] }],
  [{ offset: (i >> 2) ^ 1, hash: levels[2][(i >> 2) ^ 1] }]
])
const good = txids[2]
const flipped = txids[1]
const goodPath = pathOf(2)
const root = goodPath.computeRoot(good)
assert.equal(root, levels[3][0])
assert.equal(pathOf(1).computeRoot(flipped), root)
const flippedBytes = pathOf(1).toBinary()
flippedBytes[flippedBytes.length - 1] ^= 0x01 // the top sibling's last byte
const flippedHex = Utils.toHex(flippedBytes)
assert.notEqual(MerklePath.fromHex(flippedHex).computeRoot(flipped), root)

// The fake header service: heights 0..HEIGHT, the last with the SDK's root.
const headerHash = (h) => digest('claims interop header ' + h)
const header = (h) => ({
  height: h,
  hash: headerHash(h),
  version: 1,
  merkleRoot: h === HEIGHT ? root : digest('claims interop merkle ' + h),
  creationTimestamp: 1700000000 + h,
  difficultyTarget: 0x1d00ffff,
  nonce: h,
  prevBlockHash: h === 0 ? '0'.repeat(64) : headerHash(h - 1)
})
const byHash = new Map()
for (let h = 0; h <= HEIGHT; h++) byHash.set(headerHash(h), h)
const json = (res, status, body) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)) }
const bhs = createServer((req, res) => {
  const url = new URL(req.url, 'http://x')
  if (url.pathname === '/api/v1/chain/tip/longest') return json(res, 200, { header: header(HEIGHT), state: 'LONGEST_CHAIN', chainWork: '1', height: HEIGHT })
  if (url.pathname === '/api/v1/chain/header/byHeight') {
    const h = Number(url.searchParams.get('height'))
    return h >= 0 && h <= HEIGHT ? json(res, 200, [header(h)]) : json(res, 404, [])
  }
  const state = url.pathname.match(/^\/api\/v1\/chain\/header\/state\/([0-9a-f]{64})$/)
  if (state && byHash.has(state[1])) return json(res, 200, { header: {}, state: 'LONGEST_CHAIN', chainWork: '1', height: byHash.get(state[1]) })
  json(res, 404, {})
})

// The fake ARC: MINED with the SDK's paths.
const arcAsked = []
const paths = { [good]: goodPath.toHex(), [flipped]: flippedHex }
const arc = createServer((req, res) => {
  arcAsked.push({ method: req.method, url: req.url, auth: req.headers.authorization })
  const m = req.method === 'GET' && req.url.match(/^\/v1\/tx\/([0-9a-f]{64})$/)
  if (!m || !paths[m[1]]) return json(res, 404, { status: 404, title: 'Not found' })
  json(res, 200, { txid: m[1], txStatus: 'MINED', blockHash: headerHash(HEIGHT), blockHeight: HEIGHT, merklePath: paths[m[1]] })
})
const listen = (srv) => new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv.address().port)))
const bhsPort = await listen(bhs)
const arcPort = await listen(arc)

const home = mkdtempSync(join(tmpdir(), 'tallyrig-claims-interop-'))
const dataDir = join(home, 'data')
mkdirSync(join(home, '.tallyrig'))
mkdirSync(dataDir, { mode: 0o700 })
const config = (bhsURL) => `data_dir: ${dataDir}
api:
  port: ${API_PORT}
gossip:
  port: 14132
  enable_dht: false
  bootstrap_peers:
wallet:
  key: KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn
mining:
  enabled: true
  broadcast_mode: native
  token_id: claims-interop-token
  heartbeat_interval: 1h
  arc_url: http://127.0.0.1:${arcPort}
  arc_api_key: ${ARC_KEY}
headers:
  bhs_url: "${bhsURL}"
  sync_on_boot: true
  poll_interval: 1h
`
// Claimed ten minutes ago: checked on the tracker's first pass.
const blocks = execFileSync(seedBin, [join(dataDir, 'tallyrig.db'), String(Math.floor(Date.now() / 1000) - 600), good, flipped])
  .toString().trim().split('\n')
assert.equal(blocks.length, 2)

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
let log = ''
async function waitFor (what, fn, ms = 30000) {
  const end = Date.now() + ms
  let last
  for (;;) {
    try { const v = await fn(); if (v) return v } catch (e) { last = e }
    if (Date.now() > end) throw new Error(`timeout waiting for ${what}${last ? ': ' + last.message : ''}\n${log}`)
    await sleep(200)
  }
}
const get = async (path) => {
  const r = await fetch(`http://127.0.0.1:${API_PORT}${path}`)
  assert.equal(r.status, 200, path)
  return r.json()
}
const claims = async () => Object.fromEntries((await get('/api/claims')).map((c) => [c.txid, c]))

async function run (bhsURL, check) {
  writeFileSync(join(home, '.tallyrig', 'tallyrig.yaml'), config(bhsURL))
  const node = spawn(bin, ['-address', '1BoatSLRHtKNngkdXEeobR76b53LETtpyT'], { env: { HOME: home, PATH: process.env.PATH }, stdio: ['ignore', 'ignore', 'pipe'] })
  node.stderr.on('data', (d) => { log += d.toString() })
  const exit = new Promise((resolve) => node.once('exit', (code, signal) => resolve({ code, signal })))
  try {
    await check()
  } finally {
    node.kill('SIGTERM')
  }
  assert.deepEqual(await exit, { code: 0, signal: null }, log)
}

try {
  // 1. No header sync: ARC says MINED, but nothing here can prove it.
  await run('', async () => {
    const c = await waitFor('both claims checked', async () => {
      const all = await claims()
      return all[good]?.attempts >= 1 && all[flipped]?.attempts >= 1 && all
    })
    for (const tx of [good, flipped]) {
      assert.equal(c[tx].status, 'unproved', tx)
      assert.equal(c[tx].bsv_block_height, HEIGHT)
      assert.equal(c[tx].proved_at, null)
      assert.notEqual(c[tx].next_check_at, null)
    }
  })

  // 2. Header sync on: the headers reach the block, and the claims are
  // checked again at once.
  await run(`http://127.0.0.1:${bhsPort}`, async () => {
    const c = await waitFor('the proofs', async () => {
      const all = await claims()
      return all[good]?.status === 'confirmed' && all[flipped]?.status === 'mismatch' && all
    })
    assert.equal(c[good].bsv_block_height, HEIGHT)
    assert.equal(c[good].bsv_block_hash, headerHash(HEIGHT))
    assert.equal(c[good].next_check_at, null)
    assert.ok(c[good].proved_at > 0)
    assert.equal(c[flipped].proved_at, null)
    assert.notEqual(c[flipped].next_check_at, null)
    // Each block shows its own claim, added after the block's keys.
    const [goodBlock, flippedBlock] = await Promise.all(blocks.map((h) => get(`/api/blocks/${h}`)))
    assert.equal(goodBlock.mint_txid, good)
    assert.equal(goodBlock.claim.status, 'confirmed')
    assert.equal(Object.keys(goodBlock).at(-1), 'claim')
    assert.equal(flippedBlock.claim.status, 'mismatch')
    const metrics = await (await fetch(`http://127.0.0.1:${API_PORT}/metrics`)).text()
    assert.match(metrics, /^tallyrig_claims\{status="confirmed"\} 1$/m)
    assert.match(metrics, /^tallyrig_claims\{status="mismatch"\} 1$/m)
    assert.match(metrics, /^tallyrig_claims\{status="pending"\} 0$/m)
  })

  assert.match(log, new RegExp(`Claim ${flipped} NOT confirmed`))
  assert.match(log, new RegExp(`Claim ${good.slice(0, 16)} confirmed at BSV height ${HEIGHT}`))
  assert.ok(!log.includes(ARC_KEY), 'the ARC key stays out of the log')
  assert.ok(arcAsked.length >= 4, JSON.stringify(arcAsked))
  for (const a of arcAsked) {
    assert.equal(a.method, 'GET')
    assert.equal(a.auth, `Bearer ${ARC_KEY}`)
  }
  console.log('claims interop: ok')
} finally {
  bhs.close()
  arc.close()
  rmSync(home, { recursive: true, force: true })
}
