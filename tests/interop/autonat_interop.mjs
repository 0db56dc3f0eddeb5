// Our AutoNAT against js-libp2p's (@libp2p/autonat): our service dials js
// back and so confirms js's listen address (js marks it verified); js's
// service, asked by us, drops the connection without an answer (see below),
// which must leave our reachability unknown. Runs with
// autonat_veth.sh: each side in its own namespace, on addresses outside the
// private ranges (js's AutoNAT ignores those).
// Usage: node --import ./polyfill.mjs autonat_interop.mjs <interop_autonat_peer binary>
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import assert from 'node:assert/strict'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { autoNAT } from '@libp2p/autonat'

const peerBin = process.argv[2]
if (!peerBin) { console.error('usage: autonat_interop.mjs <peer binary>'); process.exit(2) }
const jsIp = process.env.JS_IP
const peerIp = process.env.PEER_IP
if (!jsIp || !peerIp || !process.env.PEER_NS) { console.error('run through autonat_veth.sh'); process.exit(2) }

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
const sleep = (ms) => new Promise(r => setTimeout(r, ms))

const ours = startPeer()
const ourId = (await ours.waitFor('PEER ')).line.slice(5)

const js = await createLibp2p({
  addresses: { listen: [`/ip4/${jsIp}/tcp/0`] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    autoNAT: autoNAT({ startupDelay: 100, timeout: 15000 })
  },
  connectionManager: { maxConnections: 10 }
})
const jsListen = () => js.components.addressManager.getAddressesWithMetadata()
  .filter(a => a.multiaddr.toString().startsWith(`/ip4/${jsIp}/tcp/`))
const jsId = js.peerId.toString()

try {
  const before = jsListen()
  assert.equal(before.length, 1, `js listen addresses: ${JSON.stringify(before)}`)
  assert.equal(before[0].verified, false, 'js starts with its public address unverified')
  const jsAddr = before[0].multiaddr.toString() + '/p2p/' + jsId

  await ours.command('connect ' + jsAddr, 'CONNECTED')
  step('our node connected to the js node')

  // js asks us (identify told it we serve the protocol); we dial it back.
  let verified = false
  for (let i = 0; i < 200 && !verified; i++) {
    verified = jsListen().some(a => a.verified)
    if (!verified) await sleep(100)
  }
  assert.ok(verified, `js did not verify its address: ${JSON.stringify(jsListen())}`)
  const served = (await ours.command('served', 'SERVED ')).line.split(' ').map(Number)
  assert.ok(served[2] >= 1, `we reached js ${served[2]} times`)
  step(`our AutoNAT service dialled js back (${served[2]} of ${served[1]} dial-backs reached it); js marked ${jsListen()[0].multiaddr} verified`)

  // We ask js in turn. js's service (2.0.38) dials through the connection it
  // already has to us, then closes that connection (the request's own)
  // before its answer is written, whichever side dialled. We must take that
  // as no answer: neither public nor, above all, private.
  const closed = new Promise(resolve => js.addEventListener('connection:close', resolve, { once: true }))
  await Promise.race([closed, sleep(15000).then(() => { throw new Error('js kept the connection') })])
  await sleep(3000)  // rounds keep running meanwhile
  const st = (await ours.command('status', 'STATUS ')).line
  assert.ok(st.startsWith('STATUS unknown'), st)
  assert.ok(!ours.lines.some(l => l.startsWith('REACHABILITY')), ours.lines.join('\n'))
  step('js\'s service closed the connection unanswered; our node stays unknown')
  console.log('PASS')
} finally {
  await ours.stop()
  await js.stop()
}
