// Benchmark (not a test): end-to-end GossipSub throughput on loopback.
// Two of our routers (interop_gossipsub_peer processes, A publishes, B
// receives) against two js-libp2p 2.x GossipSub nodes in one Node.js process
// doing the same, in the same run: 633-byte messages published as fast as
// the router accepts them; delivered messages per second at the receiver,
// the receiver's peak RSS, and how many were lost; beside them the rate at
// which one core checks the signatures of such messages (measured by the
// receiving process in the same run), the limit of a receiver that checks
// every message on one core.
// Run inside a private network namespace:
//   unshare -n sh -c 'ip link set lo up && node --import ./polyfill.mjs gossipsub_bench.mjs <interop_gossipsub_peer> [N]'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { readFileSync } from 'node:fs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'

const bin = process.argv[2]
const N = Number(process.argv[3] ?? 100000)
const SIZE = 633
const T = '$KVX/blocks/v1'
const sleep = ms => new Promise(r => setTimeout(r, ms))

function peer () {
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', l => { lines.push(l); for (const w of [...waiters]) w() })
  const cmd = (c, prefix) => new Promise(resolve => {
    const from = lines.length
    const check = () => { const l = lines.slice(from).find(x => x.startsWith(prefix)); if (l) { resolve(l); return true } return false }
    waiters.push(function w () { if (check()) waiters.splice(waiters.indexOf(w), 1) })
    child.stdin.write(c + '\n')
  })
  const first = prefix => new Promise(resolve => { const t = setInterval(() => { const l = lines.find(x => x.startsWith(prefix)); if (l) { clearInterval(t); resolve(l) } }, 20) })
  const peakRSS = () => Number(readFileSync(`/proc/${child.pid}/status`, 'utf8').match(/VmHWM:\s+(\d+)/)[1]) / 1024
  return { child, cmd, first, peakRSS }
}

async function ours () {
  const a = peer(); const b = peer()
  const bId = (await b.first('PEER ')).split(' ')[1]
  const bAddr = (await b.first('ADDR ')).split(' ')[1]
  await a.first('PEER ')
  const verify = Number((await b.cmd(`verify ${T} ${SIZE}`, 'VERIFY')).split(' ')[1])
  await b.cmd(`sub ${T}`, 'SUBSCRIBED'); await b.cmd('quiet', 'QUIET')
  await a.cmd(`connect ${bAddr}/p2p/${bId}`, 'CONNECTED')
  for (;;) { if (!(await a.cmd(`peers ${T}`, 'PEERS')).includes(' 0 ')) break; await sleep(50) }
  const t0 = Date.now()
  await a.cmd(`flood ${T} ${N} ${SIZE}`, 'FLOODED')
  let got = 0; let last = -1; let lastChange = Date.now()
  for (;;) {
    got = Number((await b.cmd(`count ${T}`, 'COUNT')).split(' ')[2])
    if (got >= N) break
    if (got !== last) { last = got; lastChange = Date.now() } else if (Date.now() - lastChange > 3000) break
    await sleep(20)
  }
  const secs = (Date.now() - t0) / 1000
  const rss = b.peakRSS()
  a.child.stdin.end(); b.child.stdin.end()
  return { got, rate: got / secs, rss, verify }
}

async function js () {
  const mk = () => createLibp2p({ addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] }, transports: [tcp()], connectionEncrypters: [noise()], streamMuxers: [yamux()], services: { identify: identify(), pubsub: gossipsub() } })
  const a = await mk(); const b = await mk()
  let got = 0
  b.services.pubsub.addEventListener('message', () => { got++ })
  b.services.pubsub.subscribe(T)
  await a.dial(b.getMultiaddrs()[0])
  while (a.services.pubsub.getSubscribers(T).length === 0) await sleep(50)
  const t0 = Date.now()
  const payload = new Uint8Array(SIZE).fill(120)
  for (let i = 0; i < N; i++) {
    const m = payload.slice(); new DataView(m.buffer).setUint32(0, i)
    await a.services.pubsub.publish(T, m).catch(() => {})
  }
  let last = -1; let lastChange = Date.now()
  while (got < N) {
    if (got !== last) { last = got; lastChange = Date.now() } else if (Date.now() - lastChange > 3000) break
    await sleep(20)
  }
  const secs = (Date.now() - t0) / 1000
  const rss = process.resourceUsage().maxRSS / 1024
  await a.stop(); await b.stop()
  return { got, rate: got / secs, rss }
}

const o = await ours()
const j = await js()
console.log(`ours: ${o.got}/${N} delivered (${N - o.got} lost), ${o.rate.toFixed(0)} msg/s, receiver peak RSS ${o.rss.toFixed(1)} MB`)
console.log(`verify limit: ${o.verify} signatures/s on one core; ours is ${(o.rate / o.verify).toFixed(2)} of it (aim >= 0.8)`)
console.log(`js:   ${j.got}/${N} delivered (${N - j.got} lost), ${j.rate.toFixed(0)} msg/s, process peak RSS ${j.rss.toFixed(1)} MB (both js nodes)`)
console.log(`ratio: ${(o.rate / j.rate).toFixed(1)}x the js rate (aim >= 3), ${(o.rss / j.rss).toFixed(3)} of its memory`)
process.exit(0)
