// js-libp2p 2.x with TLS as its only connection encrypter (@libp2p/tls)
// against our host: js dials us and we dial js, each side sees the other's
// peer ID over "/tls/1.0.0", and GossipSub messages pass both ways over it.
// Usage: node --import ./polyfill.mjs tls_interop.mjs <interop_gossipsub_peer binary>
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { tls } from '@libp2p/tls'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { multiaddr } from '@multiformats/multiaddr'

const T = '$KVX/tokens/v1'
const peerBin = process.argv[2]
if (!peerBin) { console.error('usage: tls_interop.mjs <peer binary>'); process.exit(2) }
const te = new TextEncoder()
const td = new TextDecoder()

function startPeer () {
  const child = spawn(peerBin, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (l) => { lines.push(l); for (const w of [...waiters]) w() })
  let exited = false
  child.on('exit', () => { exited = true; for (const w of [...waiters]) w() })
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
  const cmd = async (c, prefix) => { const from = lines.length; child.stdin.write(c + '\n'); return waitLine(l => l.startsWith(prefix), c, from) }
  return { lines, waitLine, cmd, stop: () => { child.stdin.end(); return new Promise(r => child.on('exit', r)) } }
}

async function jsTlsNode () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [tls()],
    streamMuxers: [yamux()],
    services: { identify: identify(), pubsub: gossipsub({ allowPublishToZeroTopicPeers: false }) }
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

function inbox (node) {
  const got = []
  node.services.pubsub.addEventListener('message', (e) => { got.push({ data: td.decode(e.detail.data), from: e.detail.from?.toString() }) })
  return got
}

const ours = startPeer()
const nodes = []
try {
  const ourId = (await ours.waitLine(l => l.startsWith('PEER '), 'PEER')).split(' ')[1]
  const ourAddr = (await ours.waitLine(l => l.startsWith('ADDR '), 'ADDR')).split(' ')[1]
  await ours.cmd(`sub ${T}`, 'SUBSCRIBED')

  // js dials us
  const js1 = await jsTlsNode(); nodes.push(js1)
  const in1 = inbox(js1)
  js1.services.pubsub.subscribe(T)
  const c1 = await js1.dial(multiaddr(`${ourAddr}/p2p/${ourId}`))
  assert.equal(c1.encryption, '/tls/1.0.0')
  assert.equal(c1.remotePeer.toString(), ourId)
  assert.equal(c1.multiplexer, '/yamux/1.0.0')
  console.log('ok: js dials us over /tls/1.0.0')

  // we dial js
  const js2 = await jsTlsNode(); nodes.push(js2)
  const in2 = inbox(js2)
  js2.services.pubsub.subscribe(T)
  const js2Addr = js2.getMultiaddrs()[0].toString()
  assert.equal(await ours.cmd(`connect ${js2Addr}`, 'CONNECT'), 'CONNECTED')
  await until(() => js2.getConnections().some(c => c.remotePeer.toString() === ourId), 'js2 sees our connection')
  const c2 = js2.getConnections().find(c => c.remotePeer.toString() === ourId)
  assert.equal(c2.encryption, '/tls/1.0.0')
  assert.equal(c2.direction, 'inbound')
  console.log('ok: we dial js over /tls/1.0.0')

  // GossipSub over both TLS connections
  for (const [n, name] of [[js1, 'js1'], [js2, 'js2']]) {
    await until(() => n.services.pubsub.getMeshPeers(T).includes(ourId), `${name} mesh has us`)
    await until(async () => (await ours.cmd(`mesh ${T}`, 'MESH')).includes(n.peerId.toString()), `our mesh has ${name}`)
  }
  let from = ours.lines.length
  await js1.services.pubsub.publish(T, te.encode('over tls from js1'))
  const got = await ours.waitLine(l => l.startsWith(`MSG ${T} `) && l.includes('over_tls_from_js1'), 'message from js1', from)
  assert.equal(got.split(' ')[2], js1.peerId.toString())
  await until(() => in2.some(m => m.data === 'over tls from js1' && m.from === js1.peerId.toString()), 'js2 receives js1 via us')
  await ours.cmd(`pub ${T} over tls from tallyrig`, 'PUBLISHED')
  await until(() => in1.some(m => m.data === 'over tls from tallyrig' && m.from === ourId) &&
                    in2.some(m => m.data === 'over tls from tallyrig' && m.from === ourId), 'js1 and js2 receive ours')
  await ours.cmd(`pubsize ${T} ${300 * 1024}`, 'PUBLISHED')
  await until(() => in1.some(m => m.data.length === 300 * 1024) && in2.some(m => m.data.length === 300 * 1024), 'a 300 kB message arrives over tls')
  from = ours.lines.length
  await js2.services.pubsub.publish(T, te.encode('z'.repeat(200 * 1024)))
  await ours.waitLine(l => l.startsWith(`MSG ${T} ${js2.peerId} `) && l.split(' ')[4] === String(200 * 1024), 'a 200 kB message from js2', from)
  console.log('ok: GossipSub both ways over TLS, relayed, 200/300 kB messages')
  console.log('PASS')
} catch (e) {
  console.error('FAIL', e)
  process.exitCode = 1
} finally {
  for (const n of nodes) await n.stop().catch(() => {})
  await ours.stop()
}
