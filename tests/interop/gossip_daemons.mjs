// Two real tallyrigd processes and two js-libp2p GossipSub nodes on loopback
// (run inside a private network namespace):
//
//   js1 ── A ══ B ── js2        (A ══ B: B's bootstrap entry dials A)
//           └──────────── js2   (js2, the test peer, also dials A)
//
// js1 is connected to A only, so whatever it receives from B came through
// our router in A.
// js1 publishes an ANNOUNCE_TOKEN envelope on "$KVX/tokens/v1": A and B both
// store the token (B through A's relay), and js2 receives it through A and B.
// Both daemons mine (difficulty 1, one item per block): each stores the
// other's blocks as peer blocks, and js1 receives B's BLOCK_ANNOUNCE through
// A as a valid envelope whose header hash recomputes.
// Usage: node --import ./polyfill.mjs gossip_daemons.mjs <tallyrigd binary>
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createHash, randomBytes } from 'node:crypto'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { multiaddr } from '@multiformats/multiaddr'

const bin = process.argv[2]
if (!bin) { console.error('usage: gossip_daemons.mjs <tallyrigd>'); process.exit(2) }
const TOPICS = ['$KVX/tokens/v1', '$KVX/transfers/v1', '$KVX/stamps/v1', '$KVX/chat/v1', '$KVX/content/v1', '$KVX/blocks/v1']
const work = mkdtempSync(join(tmpdir(), 'tallyrig-gossip-'))
const procs = []
const nodes = []

// One rewards address each: both daemons mine the same token's work item,
// and under one address in the same second they would find the same block.
const ADDRESSES = { a: '1BoatSLRHtKNngkdXEeobR76b53LETtpyT', b: '1CB78cC4B8vit1XjC7urHoXciEbjMsseGL' }

function startDaemon (name, gossipPort, apiPort, bootstrap) {
  const home = join(work, name)
  mkdirSync(join(home, '.tallyrig'), { recursive: true })
  writeFileSync(join(home, '.tallyrig', 'tallyrig.yaml'), `gossip:
  port: ${gossipPort}
  enable_dht: true
  bootstrap_peers: [${bootstrap ? JSON.stringify(bootstrap) : ''}]
api:
  port: ${apiPort}
headers:
  bhs_url: "http://127.0.0.1:9"
  sync_on_boot: false
mining:
  enabled: true
  difficulty: 1
  min_items: 1
  batch_size: 10
  heartbeat_interval: 1h
  broadcast_mode: none
`)
  const env = { ...process.env, HOME: home }
  for (const k of ['TALLYRIG_WALLET_KEY', 'TALLYRIG_WALLET_ADDRESS', 'ZOR_TOKEN_ID', 'TALLYRIG_DATA_DIR', 'TALLYRIG_MINT_ENDPOINT', 'TALLYRIG_ARC_URL', 'TALLYRIG_ARC_API_KEY', 'TALLYRIG_BHS_URL', 'TALLYRIG_BHS_API_KEY']) delete env[k]
  env.TALLYRIG_WALLET_ADDRESS = ADDRESSES[name]
  const child = spawn(bin, [], { env, stdio: ['pipe', 'pipe', 'pipe'] })
  child.stdin.write('\n')
  let log = ''
  child.stderr.on('data', d => { log += d })
  child.stdout.on('data', () => {})
  const d = { name, child, apiPort, get log () { return log } }
  procs.push(d)
  return d
}

async function until (cond, what, ms = 30000) {
  const end = Date.now() + ms
  for (;;) {
    if (await cond()) return
    if (Date.now() > end) throw new Error(`timeout: ${what}`)
    await new Promise(r => setTimeout(r, 100))
  }
}

async function api (d, path) {
  const r = await fetch(`http://127.0.0.1:${d.apiPort}${path}`)
  return r.json()
}

async function jsNode () {
  const n = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), pubsub: gossipsub() }
  })
  const got = []
  n.services.pubsub.addEventListener('message', e => { got.push({ topic: e.detail.topic, text: new TextDecoder().decode(e.detail.data) }) })
  for (const t of TOPICS) n.services.pubsub.subscribe(t)
  nodes.push(n)
  return { n, got }
}

function blockHash (p) {
  const text = `${p.version}:${p.prev_hash}:${p.merkle_root}:${p.timestamp}:${p.bits}:${p.nonce}:${p.miner_address}`
  const h1 = createHash('sha256').update(text).digest()
  return createHash('sha256').update(h1).digest('hex')
}

try {
  const A = startDaemon('a', 4101, 8501)
  await until(() => A.log.includes('[daemon] All systems online'), 'A online')
  const aID = A.log.match(/\[gossip\] libp2p peer ID: (\S+)/)[1]
  assert.match(A.log, /\[gossip\] GossipSub ready on port 4101/)
  for (const t of TOPICS) assert.ok(A.log.includes(`[gossip] Subscribed to ${t}`), `A subscribed to ${t}`)
  const aAddr = `/ip4/127.0.0.1/tcp/4101/p2p/${aID}`
  const B = startDaemon('b', 4102, 8502, aAddr)
  await until(() => B.log.includes('[daemon] All systems online'), 'B online')
  const bID = B.log.match(/\[gossip\] libp2p peer ID: (\S+)/)[1]

  const js1 = await jsNode()
  const js2 = await jsNode()
  await js1.n.dial(multiaddr(aAddr))
  await js2.n.dial(multiaddr(`/ip4/127.0.0.1/tcp/4102/p2p/${bID}`))
  await js2.n.dial(multiaddr(aAddr))
  await until(() => js1.n.services.pubsub.getMeshPeers(TOPICS[0]).includes(aID), 'js1 meshed with A')
  await until(() => js2.n.services.pubsub.getMeshPeers(TOPICS[0]).includes(bID), 'js2 meshed with B')
  const direct = B.log.includes(`[gossip] Connected to`) || (await api(B, '/health')).peers >= 2
  console.log(`ok: js1 on A, js2 on B and A${direct ? ', B dialled A by its bootstrap entry' : ''}`)

  const tokenID = 'interop-' + randomBytes(4).toString('hex')
  const env = JSON.stringify({
    id: randomBytes(16).toString('hex'),
    type: 'ANNOUNCE_TOKEN',
    version: '0.1.0',
    sender_id: randomBytes(16).toString('hex'),
    timestamp: Date.now(),
    ttl: 300,
    hops: 0,
    payload: { token_id: tokenID, name: 'Interop', current_supply: 1, current_price_sats: 10, base_price_sats: 10, pricing_model: 'fixed', verified: false }
  })
  await js1.n.services.pubsub.publish(TOPICS[0], new TextEncoder().encode(env))
  const hasToken = async (d) => (await api(d, '/api/tokens')).some(t => t.token_id === tokenID)
  await until(() => hasToken(A), 'A stores the token')
  await until(() => hasToken(B), 'B stores the token')
  await until(() => js2.got.some(m => m.text.includes(tokenID)), 'js2 receives the token through A and B')
  console.log('ok: token announced by js1 stored by A and B, relayed to js2')

  // The token became a work item at both: each mines a block and announces it.
  const blocks = async (d) => api(d, '/api/blocks?limit=50')
  await until(async () => (await blocks(A)).some(b => !b.is_own) && (await blocks(B)).some(b => !b.is_own), 'each daemon stores a peer block', 60000)
  const ownA = (await blocks(A)).filter(b => b.is_own).map(b => b.hash)
  const peerAtB = (await blocks(B)).filter(b => !b.is_own).map(b => b.hash)
  assert.ok(ownA.some(h => peerAtB.includes(h)), 'a block mined by A is stored by B as a peer block')
  console.log('ok: blocks mined by each daemon are stored by the other')

  const ownB = (await blocks(B)).filter(b => b.is_own).map(b => b.hash)
  await until(() => js1.got.some(m => m.topic === TOPICS[5] && ownB.some(h => m.text.includes(h))), 'js1 receives B\'s block through A')
  const ann = JSON.parse(js1.got.find(m => m.topic === TOPICS[5] && ownB.some(h => m.text.includes(h))).text)
  assert.equal(ann.type, 'BLOCK_ANNOUNCE')
  assert.equal(blockHash(ann.payload), ann.payload.hash, 'announced header hashes to the announced hash')
  assert.ok(ann.payload.hash.startsWith('0'.repeat(ann.payload.bits)), 'hash meets the claimed difficulty')
  console.log('ok: BLOCK_ANNOUNCE from B reaches js1 through A; its hash recomputes')
  console.log('PASS')
} catch (e) {
  console.error('FAIL', e)
  for (const d of procs) console.error(`--- ${d.name} log\n${d.log}`)
  process.exitCode = 1
} finally {
  for (const n of nodes) await n.stop().catch(() => {})
  for (const d of procs) {
    d.child.kill('SIGTERM')
    await new Promise(r => { if (d.child.exitCode !== null) r(); else d.child.on('exit', r) })
    if (process.exitCode !== 1 && !d.log.includes('[gossip] Stopped')) { console.error(`FAIL ${d.name} did not stop its gossip node`); process.exitCode = 1 }
  }
  rmSync(work, { recursive: true, force: true })
}
