// Benchmark (not a test): bulk throughput of one yamux stream over Noise
// between two js-libp2p 2.x nodes on loopback, the same measurement
// bench/p2p_bench makes between two of our hosts. Run both in the same
// private network namespace to compare:
//   unshare -n sh -c 'ip link set lo up && node --import ./polyfill.mjs p2p_bench.mjs [MiB] &&
//                     ../../build/bench/p2p_bench [MiB]'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'

const SINK = '/bench/sink/1.0.0'
const MIB = Number(process.argv[2] ?? 256)
const CHUNK = 64 * 1024

async function node () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false }
  })
}

const a = await node()
const b = await node()
let received = 0
let done
const finished = new Promise(resolve => { done = resolve })
await b.handle(SINK, ({ stream }) => {
  (async () => {
    for await (const chunk of stream.source) received += chunk.byteLength
    done()
  })().catch(e => { console.error(e); process.exit(1) })
})
const total = MIB * 1024 * 1024
const stream = await a.dialProtocol(b.getMultiaddrs()[0], SINK)
const buf = new Uint8Array(CHUNK).fill(7)
const t0 = process.hrtime.bigint()
await stream.sink((async function * () {
  for (let sent = 0; sent < total; sent += CHUNK) yield buf
})())
await finished
const secs = Number(process.hrtime.bigint() - t0) / 1e9
if (received !== total) { console.error(`received ${received} of ${total} bytes`); process.exit(1) }
console.log(`js-libp2p: one yamux stream over Noise, loopback, ${MIB} MiB: ${(total / 1e6 / secs).toFixed(0)} MB/s`)
await a.stop()
await b.stop()
