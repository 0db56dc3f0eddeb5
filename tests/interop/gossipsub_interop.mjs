// GossipSub between js-libp2p 2.x (@chainsafe/libp2p-gossipsub 14) and our
// router: subscriptions, meshes in both directions, messages both ways, a
// relay chain js -> ours -> js (and back), messages large enough for
// IDONTWANT, a floodsub-only peer, a forged signature and a garbage frame.
// Usage: node --import ./polyfill.mjs gossipsub_interop.mjs <interop_gossipsub_peer binary>
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { lpStream } from 'it-length-prefixed-stream'

const T = '$KVX/tokens/v1'
const B = '$KVX/blocks/v1'
const peerBin = process.argv[2]
if (!peerBin) { console.error('usage: gossipsub_interop.mjs <peer binary>'); process.exit(2) }

const te = new TextEncoder()
const td = new TextDecoder()

function startPeer () {
  const child = spawn(peerBin, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (l) => { lines.push(l); for (const w of [...waiters]) w() })
  let exited = false
  child.on('exit', () => { exited = true; for (const w of [...waiters]) w() })
  // Resolves with the first line (after index `from`) matching pred.
  const waitLine = (pred, what, from = 0, ms = 30000) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`timeout waiting for ${what}; got:\n${lines.slice(-40).join('\n')}`)), ms)
    const check = () => {
      const l = lines.slice(from).find(pred)
      if (l) { clearTimeout(t); resolve(l); return true }
      if (exited) { clearTimeout(t); reject(new Error(`peer exited before ${what}`)); return true }
      return false
    }
    if (!check()) waiters.push(function w () { if (check()) waiters.splice(waiters.indexOf(w), 1) })
  })
  // Sends a command and waits for its answer line.
  const cmd = async (c, prefix) => { const from = lines.length; child.stdin.write(c + '\n'); return waitLine(l => l.startsWith(prefix), c, from) }
  return { child, lines, waitLine, cmd, stop: () => { child.stdin.end(); return new Promise(r => child.on('exit', r)) } }
}

async function jsGossip () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), pubsub: gossipsub({ allowPublishToZeroTopicPeers: false }) }
  })
}

async function jsPlain () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() }
  })
}

async function until (cond, what, ms = 20000) {
  const end = Date.now() + ms
  for (;;) {
    if (await cond()) return
    if (Date.now() > end) throw new Error(`timeout: ${what}`)
    await new Promise(r => setTimeout(r, 50))
  }
}

// Collects 'message' events of a js gossipsub node.
function inbox (node) {
  const got = []
  node.services.pubsub.addEventListener('message', (e) => { got.push({ topic: e.detail.topic, data: td.decode(e.detail.data), from: e.detail.from?.toString() }) })
  return got
}

// Minimal protobuf writers for hand-made RPCs.
function varint (n) { const out = []; while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) } out.push(n); return out }
function field (num, bytes) { return [...varint((num << 3) | 2), ...varint(bytes.length), ...bytes] }
function subRpc (topic) { return Uint8Array.from(field(1, [0x08, 0x01, ...field(2, te.encode(topic))])) }

const ours = startPeer()
const nodes = []
try {
  const ourId = (await ours.waitLine(l => l.startsWith('PEER '), 'PEER')).split(' ')[1]
  const ourAddr = (await ours.waitLine(l => l.startsWith('ADDR '), 'ADDR')).split(' ')[1]
  const ourMa = multiaddr(`${ourAddr}/p2p/${ourId}`)
  await ours.cmd(`sub ${T}`, 'SUBSCRIBED')
  await ours.cmd(`sub ${B}`, 'SUBSCRIBED')

  // --- js1 <-> ours: subscriptions, mesh, messages both ways
  const js1 = await jsGossip(); nodes.push(js1)
  const in1 = inbox(js1)
  js1.services.pubsub.subscribe(T)
  js1.services.pubsub.subscribe(B)
  await js1.dial(ourMa)
  await until(() => js1.services.pubsub.getSubscribers(T).some(p => p.toString() === ourId), 'js1 sees our subscription')
  await until(async () => (await ours.cmd(`peers ${T}`, 'PEERS')).includes(js1.peerId.toString()), 'we see js1 subscription')
  assert.equal((await ours.cmd(`proto ${js1.peerId}`, 'PROTO')).split(' ')[1], '/meshsub/1.2.0')
  await until(() => js1.services.pubsub.getMeshPeers(T).includes(ourId), 'js1 mesh has us')
  await until(async () => (await ours.cmd(`mesh ${T}`, 'MESH')).includes(js1.peerId.toString()), 'our mesh has js1')
  console.log('ok: subscriptions and meshes both ways, /meshsub/1.2.0 negotiated')

  let from = ours.lines.length
  await js1.services.pubsub.publish(T, te.encode('hello from js'))
  const got = await ours.waitLine(l => l.startsWith(`MSG ${T} `) && l.includes('hello_from_js'), 'message from js1', from)
  assert.equal(got.split(' ')[2], js1.peerId.toString(), 'author is js1')
  assert.equal(got.split(' ')[3], js1.peerId.toString(), 'received from js1')
  console.log('ok: js -> ours')

  await ours.cmd(`pub ${B} hello from tallyrig`, 'PUBLISHED')
  await until(() => in1.some(m => m.topic === B && m.data === 'hello from tallyrig' && m.from === ourId), 'js1 receives ours')
  console.log('ok: ours -> js (signature accepted under StrictSign)')

  // --- relay chain js1 -> ours -> js2 and back; js2 knows only us
  const js2 = await jsGossip(); nodes.push(js2)
  const in2 = inbox(js2)
  js2.services.pubsub.subscribe(T)
  await js2.dial(ourMa)
  await until(async () => (await ours.cmd(`mesh ${T}`, 'MESH')).includes(js2.peerId.toString()), 'our mesh has js2', 20000)
  await until(() => js2.services.pubsub.getMeshPeers(T).includes(ourId), 'js2 mesh has us')
  assert.equal(js1.getConnections(js2.peerId).length, 0, 'js1 and js2 are not connected')
  await js1.services.pubsub.publish(T, te.encode('relay js1 to js2'))
  await until(() => in2.some(m => m.data === 'relay js1 to js2' && m.from === js1.peerId.toString()), 'js2 receives js1 via us')
  await js2.services.pubsub.publish(T, te.encode('relay js2 to js1'))
  await until(() => in1.some(m => m.data === 'relay js2 to js1' && m.from === js2.peerId.toString()), 'js1 receives js2 via us')
  console.log('ok: relay js -> ours -> js both ways')

  // --- large messages (IDONTWANT territory) both ways, 600 kB
  const big = 'y'.repeat(600 * 1024)
  from = ours.lines.length
  await js1.services.pubsub.publish(T, te.encode(big))
  await ours.waitLine(l => l.startsWith(`MSG ${T} ${js1.peerId} `) && l.split(' ')[4] === String(big.length), 'big message from js1', from)
  await until(() => in2.some(m => m.data.length === big.length), 'js2 receives the big message via us')
  await ours.cmd(`pubsize ${T} ${700 * 1024}`, 'PUBLISHED')
  await until(() => in1.some(m => m.data.length === 700 * 1024) && in2.some(m => m.data.length === 700 * 1024), 'js1 and js2 receive our big message')
  console.log('ok: 600/700 kB messages both ways and relayed')

  // --- burst: 300 messages from js1 arrive at js2 through us, none lost
  const before = in2.length
  for (let i = 0; i < 300; i++) await js1.services.pubsub.publish(T, te.encode(`burst ${i}`))
  await until(() => in2.slice(before).filter(m => m.data.startsWith('burst ')).length === 300, 'js2 receives the whole burst')
  console.log('ok: burst of 300 relayed without loss')

  // --- a floodsub-only peer gets our messages by flooding
  const fl = await jsPlain(); nodes.push(fl)
  const floodGot = []
  await fl.handle('/floodsub/1.0.0', async ({ stream }) => {
    const lp = lpStream(stream)
    try { for (;;) { const f = (await lp.read()).subarray(); floodGot.push(Buffer.from(f)) } } catch {}
  })
  await fl.dial(ourMa)
  const fs = await fl.dialProtocol(ourMa, '/floodsub/1.0.0')
  const flp = lpStream(fs)
  await flp.write(subRpc(B))
  await until(async () => (await ours.cmd(`peers ${B}`, 'PEERS')).includes(fl.peerId.toString()), 'we see the floodsub subscription')
  await until(async () => (await ours.cmd(`proto ${fl.peerId}`, 'PROTO')) === 'PROTO /floodsub/1.0.0', 'floodsub negotiated for our stream')
  await ours.cmd(`pub ${B} flooded block`, 'PUBLISHED')
  await until(() => floodGot.some(f => f.includes(Buffer.from('flooded block'))), 'floodsub peer receives our message')
  console.log('ok: floodsub peer flooded')

  // --- forged signature: rejected, not delivered; a garbage frame drops the peer
  const bad = await jsPlain(); nodes.push(bad)
  await bad.dial(ourMa)
  const bs = await bad.dialProtocol(ourMa, '/meshsub/1.1.0')
  const blp = lpStream(bs)
  const msg = [
    ...field(1, bad.peerId.toMultihash().bytes),
    ...field(2, te.encode('forged')),
    ...field(3, [0, 0, 0, 0, 0, 0, 0, 1]),
    ...field(4, te.encode(T)),
    ...field(5, new Array(64).fill(7))
  ]
  await blp.write(Uint8Array.from([...subRpc(T), ...field(2, msg)]))
  await until(async () => /rejected=[1-9]/.test(await ours.cmd('stats', 'STATS')), 'forged message rejected')
  assert.ok(!ours.lines.some(l => l.includes(' forged')), 'forged message not delivered')
  assert.ok(!in1.some(m => m.data === 'forged') && !in2.some(m => m.data === 'forged'), 'forged message not forwarded')
  await blp.write(Uint8Array.from([0xff, 0xff, 0xff, 0xff, 0x0f]))
  await until(() => bad.getConnections(multiaddr(ourMa).getPeerId()).length === 0, 'garbage sender disconnected')
  assert.match(await ours.cmd('stats', 'STATS'), /dropped_peers=1/)
  console.log('ok: forged signature rejected; garbage frame drops the peer')

  // --- unsubscribe reaches js; js1 still reaches us on the other topic
  await ours.cmd(`unsub ${T}`, 'UNSUBSCRIBED')
  await until(() => !js1.services.pubsub.getSubscribers(T).some(p => p.toString() === ourId), 'js1 sees our unsubscription')
  await until(() => !js1.services.pubsub.getMeshPeers(T).includes(ourId), 'js1 prunes us from its mesh')
  from = ours.lines.length
  await js1.services.pubsub.publish(B, te.encode('still here'))
  await ours.waitLine(l => l.startsWith(`MSG ${B} `) && l.includes('still_here'), 'message on the remaining topic', from)
  console.log('ok: unsubscribe')
  console.log('PASS')
} catch (e) {
  console.error('FAIL', e)
  process.exitCode = 1
} finally {
  for (const n of nodes) await n.stop().catch(() => {})
  await ours.stop()
}
