// Our Kademlia DHT and mDNS against js-libp2p's (@libp2p/kad-dht in server
// mode with a peer-info mapper that keeps loopback addresses, @libp2p/mdns
// with our service name): mDNS discovery both ways, our node bootstrapping
// from the js node, each providing the rendezvous key and finding the other
// as a provider, and each routing table holding the other.
// Usage: node --import ./polyfill.mjs kad_mdns_interop.mjs <interop_kad_peer binary>
// By default both sides share one namespace's loopback. With JS_IP, PEER_IP
// and PEER_NS set (kad_mdns_veth.sh), our peer runs in the network namespace
// PEER_NS and each side listens on its end of a veth pair.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createHash } from 'node:crypto'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { mdns } from '@libp2p/mdns'
import { CID } from 'multiformats/cid'
import * as Digest from 'multiformats/hashes/digest'

const peerBin = process.argv[2]
if (!peerBin) { console.error('usage: kad_mdns_interop.mjs <peer binary>'); process.exit(2) }

const jsIp = process.env.JS_IP ?? '127.0.0.1'
const peerIp = process.env.PEER_IP ?? '127.0.0.1'

function startPeer () {
  const child = process.env.PEER_NS
    ? spawn('ip', ['netns', 'exec', process.env.PEER_NS, peerBin, peerIp], { stdio: ['pipe', 'pipe', 'inherit'] })
    : spawn(peerBin, [peerIp], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (l) => { lines.push(l); for (const w of [...waiters]) w() })
  let exited = false
  child.on('exit', () => { exited = true; for (const w of [...waiters]) w() })
  // Waits for a line with the prefix that arrives after index `from`.
  const waitFor = (prefix, from = 0, ms = 30000) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`timeout waiting for ${prefix}; got:\n${lines.join('\n')}`)), ms)
    const check = () => {
      const i = lines.findIndex((l, k) => k >= from && (l.startsWith(prefix) || l.startsWith('FAIL')))
      if (i >= 0) {
        clearTimeout(t)
        if (lines[i].startsWith('FAIL')) reject(new Error(lines[i])); else resolve({ line: lines[i], index: i })
        return true
      }
      if (exited) { clearTimeout(t); reject(new Error(`peer exited before ${prefix}`)); return true }
      return false
    }
    if (!check()) waiters.push(function w () { if (check()) waiters.splice(waiters.indexOf(w), 1) })
  })
  const command = async (cmd, prefix) => {
    const from = lines.length
    child.stdin.write(cmd + '\n')
    return waitFor(prefix, from)
  }
  return { child, lines, waitFor, command, stop: () => { child.stdin.end(); return new Promise(r => child.on('exit', r)) } }
}

const step = (s) => console.log('ok -', s)

// The rendezvous key: CIDv1, raw codec, SHA2-256 of "$KVX-gossip-v1".
const digest = Digest.create(0x12, createHash('sha256').update('$KVX-gossip-v1').digest())
const rendezvous = CID.createV1(0x55, digest)

const ours = startPeer()
const ourId = (await ours.waitFor('PEER ')).line.slice(5)
const ourAddr = (await ours.waitFor('ADDR ')).line.slice(5)

const js = await createLibp2p({
  addresses: { listen: [`/ip4/${jsIp}/tcp/0`] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag: '$KVX-gossip.local', interval: 1000 })],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: passthroughMapper })
  },
  connectionManager: { maxConnections: 10 }
})
const jsId = js.peerId.toString()
const jsAddr = js.getMultiaddrs()[0].toString()

try {
  // mDNS, both ways.
  const seen = new Promise((resolve) => {
    js.addEventListener('peer:discovery', (e) => { if (e.detail.id.toString() === ourId) resolve(e.detail) })
  })
  const found = await Promise.race([seen, new Promise((_, rej) => setTimeout(() => rej(new Error('js mDNS did not find us')), 20000))])
  assert.ok(found.multiaddrs.some(a => a.toString().startsWith(ourAddr)), `js saw ${found.multiaddrs}`)
  step('js mDNS discovered our node with its address')
  await ours.waitFor('MDNS ' + jsId)
  step('our mDNS discovered the js node')

  // Our node bootstraps from the js node; identify makes each a DHT server
  // of the other's routing table.
  await ours.command('connect ' + jsAddr, 'CONNECTED')
  for (let i = 0; i < 100; i++) {
    const t = await ours.command('table', 'TABLE')
    const jsTable = [...await js.services.dht.routingTable.kb.toIterable()].map(c => c.peerId.toString())
    if (t.line.includes(jsId) && jsTable.includes(ourId)) break
    if (i === 99) throw new Error(`routing tables: ours "${t.line}", js [${jsTable}]`)
    await new Promise(r => setTimeout(r, 100))
  }
  step('each routing table holds the other')

  // Both provide; each finds the other.
  for await (const _ of js.services.dht.provide(rendezvous)) { /* drain */ }
  step('js provided the rendezvous key')
  await ours.command('provide', 'PROVIDED')
  step('we provided the rendezvous key')
  const r = await ours.command('find', 'FOUND')
  const providers = ours.lines.slice(0, r.index).filter(l => l.startsWith('PROVIDER ' + jsId))
  assert.ok(providers.length > 0, `we did not find js: ${ours.lines.join('\n')}`)
  assert.ok(providers[0].includes(jsAddr.split('/p2p/')[0]), `js provider without its address: ${providers[0]}`)
  step('we found the js node as a provider, with its address')
  const jsFound = []
  for await (const p of js.contentRouting.findProviders(rendezvous, { signal: AbortSignal.timeout(10000) })) {
    jsFound.push(p)
    if (p.id.toString() === ourId) break
  }
  const mine = jsFound.find(p => p.id.toString() === ourId)
  assert.ok(mine, `js did not find us: ${jsFound.map(p => p.id.toString())}`)
  step('js found our node as a provider')
  // A FIND_NODE for our own ID through the js node (which knows us) answers.
  const closest = []
  for await (const ev of js.services.dht.getClosestPeers(js.peerId.toMultihash().bytes, { signal: AbortSignal.timeout(10000) })) {
    if (ev.name === 'FINAL_PEER') closest.push(ev.peer.id.toString())
  }
  assert.ok(closest.includes(ourId), `js closest peers ${closest}`)
  step('js lookup through our node returns it')
  console.log('PASS')
} finally {
  await ours.stop()
  await js.stop()
}
