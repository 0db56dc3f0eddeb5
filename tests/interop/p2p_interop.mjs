// js-libp2p 2.x against our libp2p host, both directions: Noise with the
// right peer IDs, identify (our protocols and listen addresses), ping, and
// 100 concurrent streams each echoing 1 MiB intact; and js still gets through
// while 1,000 silent sockets sit on our listener.
// Usage: node --import ./polyfill.mjs p2p_interop.mjs <interop_p2p_peer binary>
import { spawn } from 'node:child_process'
import net from 'node:net'
import { createInterface } from 'node:readline'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

const ECHO = '/echo/1.0.0'
const STREAMS = 100
const SIZE = 1 << 20
const peerBin = process.argv[2]
if (!peerBin) { console.error('usage: p2p_interop.mjs <peer binary>'); process.exit(2) }

// Starts our peer and collects its output lines.
function startPeer (args) {
  const child = spawn(peerBin, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(l)
    for (const w of [...waiters]) w()
  })
  let exited = false
  let exitStatus = null
  child.on('exit', (code, signal) => {
    exited = true
    exitStatus = signal ?? code
    for (const w of [...waiters]) w()
  })
  const waitFor = (prefix, ms = 60000) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`timeout waiting for ${prefix}; got:\n${lines.join('\n')}`)), ms)
    const check = () => {
      const fail = lines.find(l => l.startsWith('FAIL'))
      if (fail) { clearTimeout(t); reject(new Error(fail)); return true }
      const l = lines.find(l => l.startsWith(prefix))
      if (l) { clearTimeout(t); resolve(l); return true }
      if (exited) { clearTimeout(t); reject(new Error(`peer exited (${exitStatus}) before ${prefix}; got:\n${lines.join('\n')}`)); return true }
      return false
    }
    if (!check()) waiters.push(function w () { if (check()) waiters.splice(waiters.indexOf(w), 1) })
  })
  const stop = () => {
    if (exited) return Promise.resolve()
    child.stdin.end()
    return new Promise(resolve => child.on('exit', resolve))
  }
  return { child, lines, waitFor, stop }
}

async function jsNode () {
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() },
    // js pings every connection in the background; on a loaded machine its
    // answer can queue behind the bulk echo traffic past js's time-out. Keep
    // the pings, but do not let a slow one end the connection under test.
    connectionMonitor: { abortConnectionOnPingFailure: false }
  })
  await node.handle(ECHO, ({ stream }) => { stream.sink(stream.source).catch(() => {}) },
    { maxInboundStreams: 256, maxOutboundStreams: 256 })
  return node
}

function pattern (size, seed) {
  const b = new Uint8Array(size)
  for (let i = 0; i < size; i++) b[i] = (i * 31 + seed) & 0xff
  return b
}

async function echoOnce (node, peer, seed) {
  const stream = await node.dialProtocol(peer, ECHO, { maxOutboundStreams: 256 })
  const out = pattern(SIZE, seed)
  // Capture a failure of the writer at once (a promise rejected before it
  // is awaited would end the process without saying what happened).
  let writeError = null
  const writing = stream.sink((async function * () {
    for (let off = 0; off < SIZE; off += 64 * 1024) yield out.subarray(off, off + 64 * 1024)
  })()).catch((e) => { writeError = e })
  const got = new Uint8Array(SIZE)
  let n = 0
  for await (const chunk of stream.source) {
    const bytes = chunk.subarray()
    assert.ok(n + bytes.length <= SIZE, 'echo returned too much')
    got.set(bytes, n)
    n += bytes.length
  }
  await writing
  if (writeError) throw writeError
  assert.equal(n, SIZE, 'echo length')
  assert.ok(Buffer.compare(Buffer.from(got), Buffer.from(out)) === 0, 'echo data differs')
}

async function jsDialsUs () {
  const peer = startPeer(['--listen', '/ip4/127.0.0.1/tcp/0'])
  const node = await jsNode()
  try {
    const ourId = (await peer.waitFor('PEER ')).split(' ')[1]
    const ourAddr = (await peer.waitFor('ADDR ')).split(' ')[1]
    assert.ok(ourId.startsWith('12D3KooW'), `peer id ${ourId}`)
    const target = multiaddr(`${ourAddr}/p2p/${ourId}`)
    const conn = await node.dial(target)
    assert.equal(conn.remotePeer.toString(), ourId, 'Noise gave the peer ID we dialled')
    assert.equal(conn.encryption, '/noise')
    assert.equal(conn.multiplexer, '/yamux/1.0.0')

    const rtt = await node.services.ping.ping(target)
    assert.ok(rtt >= 0, 'ping')

    const id = await node.services.identify.identify(conn)
    for (const p of ['/ipfs/id/1.0.0', '/ipfs/ping/1.0.0', ECHO]) {
      assert.ok(id.protocols.includes(p), `identify lists ${p}: ${id.protocols}`)
    }
    assert.equal(id.agentVersion, 'tallyrigd-interop')
    assert.equal(id.peerId.toString(), ourId)
    const listen = id.listenAddrs.map(a => a.toString())
    assert.ok(listen.includes(ourAddr), `identify lists ${ourAddr}: ${listen}`)
    assert.ok(id.observedAddr, 'observed address present')

    const t0 = Date.now()
    await Promise.all(Array.from({ length: STREAMS }, (_, i) => echoOnce(node, conn.remotePeer, i)))
    const ms = Date.now() - t0
    console.log(`js -> tallyrig: ${STREAMS} x 1 MiB echo in ${ms} ms; ping ${rtt} ms`)
  } finally {
    await node.stop()
    await peer.stop()
  }
}

// Opens a TCP connection from the given local address that never says a word.
function silentSocket (host, port, localAddress) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port, localAddress })
    s.on('error', () => {})
    s.on('connect', () => resolve(s))
    s.on('close', () => resolve(s))
  })
}

async function jsDialsUsPastSilentSockets () {
  const peer = startPeer(['--listen', '/ip4/127.0.0.1/tcp/0'])
  const node = await jsNode()
  const sockets = []
  try {
    const ourId = (await peer.waitFor('PEER ')).split(' ')[1]
    const ourAddr = (await peer.waitFor('ADDR ')).split(' ')[1]
    const port = Number(ourAddr.split('/')[4])
    for (let i = 0; i < 1000; i++) {
      sockets.push(await silentSocket('127.0.0.1', port, `127.1.${Math.floor(i / 250)}.${(i % 250) + 1}`))
    }
    const target = multiaddr(`${ourAddr}/p2p/${ourId}`)
    const t0 = Date.now()
    await node.dial(target)
    await node.services.ping.ping(target)
    const ms = Date.now() - t0
    assert.ok(ms < 2000, `js connected and pinged in ${ms} ms past 1000 silent sockets`)
    console.log(`js -> tallyrig past 1000 silent sockets: connected and pinged in ${ms} ms`)
  } finally {
    for (const s of sockets) s.destroy()
    await node.stop()
    await peer.stop()
  }
}

async function weDialJs () {
  const node = await jsNode()
  const jsAddr = node.getMultiaddrs()[0].toString()
  const peer = startPeer(['--listen', '/ip4/127.0.0.1/tcp/0', '--dial', jsAddr])
  try {
    const ourId = (await peer.waitFor('PEER ')).split(' ')[1]
    const connected = await peer.waitFor('CONNECTED ')
    assert.equal(connected.split(' ')[1], node.peerId.toString(), 'we reached the js peer ID')
    await peer.waitFor('PING ')
    const ident = (await peer.waitFor('IDENTIFY ')).split(' ')
    assert.ok(ident.includes('/ipfs/ping/1.0.0') && ident.includes(ECHO), `our identify of js: ${ident}`)
    const idaddrs = (await peer.waitFor('IDADDRS')).split(' ').slice(1)
    assert.ok(idaddrs.some(a => jsAddr.startsWith(a)), `js listen address learnt: ${idaddrs}`)
    await peer.waitFor('DONE', 120000)
    console.log(peer.lines.find(l => l.startsWith('ECHO')))

    // The js side sees us under our peer ID and identified us.
    const conns = node.getConnections(peerIdFromString(ourId))
    assert.ok(conns.length > 0, 'js has a connection from our peer ID')
    assert.equal(conns[0].encryption, '/noise')
    const id = await node.services.identify.identify(conns[0])
    assert.ok(id.protocols.includes(ECHO) && id.protocols.includes('/ipfs/ping/1.0.0'), `js identify of us: ${id.protocols}`)
    const rtt = await node.services.ping.ping(peerIdFromString(ourId))
    assert.ok(rtt >= 0)
    console.log('tallyrig -> js: ok')
  } finally {
    await node.stop()
    await peer.stop()
  }
}

// js-libp2p's own background work (identify on connect, keep-alive) can time
// out on a loaded machine and reject where nobody listens; such a rejection is
// reported, and the assertions above decide the result.
process.on('unhandledRejection', (e) => { console.error('note: unhandled rejection in js-libp2p:', e?.stack ?? e) })
process.on('uncaughtException', (e) => { console.error('note: uncaught exception in js-libp2p:', e?.stack ?? e) })
try {
  const only = process.env.P2P_INTEROP_ONLY
  if (only !== 'out') await jsDialsUs()
  if (only !== 'in') await weDialJs()
  if (!only) await jsDialsUsPastSilentSockets()
  console.log('PASS')
  process.exit(0)
} catch (e) {
  console.error('FAIL', e)
  process.exit(1)
}
