// The js-libp2p side of bench/network-join: one node (TCP, Noise, yamux,
// identify, ping, GossipSub, Kademlia in server mode on "/ipfs/kad/1.0.0") joins
// the network through one bootstrap peer. Prints one JSON line:
//   mesh_ms        process start -> first GossipSub mesh peer on the topic
//   mesh_from_create_ms  the same, counted from createLibp2p
//   find_first_ms  findProviders(rendezvous) -> first provider
//   find_total_ms  findProviders(rendezvous) -> end of the query
//   providers      distinct providers found
// Usage: node --import ./polyfill.mjs network_join.mjs <bootstrap multiaddr> <topic>
import { performance } from 'node:perf_hooks'
import { createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import * as Digest from 'multiformats/hashes/digest'

const [boot, topic] = process.argv.slice(2)
// The rendezvous key: CIDv1, raw codec, SHA2-256 of "$KVX-gossip-v1".
const rendezvous = CID.createV1(0x55, Digest.create(0x12, createHash('sha256').update('$KVX-gossip-v1').digest()))

const created = performance.now()
const node = await createLibp2p({
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    pubsub: gossipsub(),
    dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: passthroughMapper })
  }
})
const out = {}
try {
  node.services.pubsub.subscribe(topic)
  await node.dial(multiaddr(boot))
  const deadline = Date.now() + 30000
  while (node.services.pubsub.getMeshPeers(topic).length === 0) {
    if (Date.now() > deadline) throw new Error('no mesh peer within 30s')
    await new Promise(resolve => setTimeout(resolve, 5))
  }
  const meshed = performance.now()
  out.mesh_ms = Math.round(meshed)
  out.mesh_from_create_ms = Math.round(meshed - created)

  const seen = new Set()
  const t0 = performance.now()
  for await (const p of node.contentRouting.findProviders(rendezvous, { signal: AbortSignal.timeout(15000) })) {
    if (seen.size === 0) out.find_first_ms = Math.round(performance.now() - t0)
    seen.add(p.id.toString())
  }
  out.find_total_ms = Math.round(performance.now() - t0)
  out.providers = seen.size
} catch (e) {
  out.error = String(e.message || e)
}
console.log(JSON.stringify(out))
await node.stop()
process.exit(out.error ? 1 : 0)
