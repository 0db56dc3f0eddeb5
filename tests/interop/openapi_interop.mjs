// Every route's real answer against the OpenAPI description the node
// serves at /openapi.json, checked with ajv (JSON Schema 2020-12, the
// dialect of OpenAPI 3.1). Two nodes between them give every documented
// form: a mining node with header sync and the DHT, and a node with a
// seeded database, without mining or DHT, bound beyond
// loopback with a token. Every path in the description is asked at least
// once; that the description names every route the router has is the
// server unit test's part. Runs in a private network namespace.
// Usage: node openapi_interop.mjs <tallyrigd> <seed binary>
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { request } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import Ajv2020 from 'ajv/dist/2020.js'

const [bin, seedBin] = process.argv.slice(2)
if (!bin || !seedBin) { console.error('usage: openapi_interop.mjs <tallyrigd> <seed>'); process.exit(2) }

const TOKEN = 'openapi-test-token'
const home = mkdtempSync(join(tmpdir(), 'tallyrig-openapi-'))
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

function get (port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, headers, timeout: 15000 }, (res) => {
      let body = ''
      res.setEncoding('utf8')
      res.on('data', (d) => { body += d })
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'] ?? '', body }))
    })
    req.on('timeout', () => req.destroy(new Error(`timeout on ${path}`)))
    req.on('error', reject)
    req.end()
  })
}

function startNode (name, yaml) {
  const dir = join(home, name)
  mkdirSync(join(dir, 'data'), { recursive: true, mode: 0o700 })
  const conf = join(dir, 'tallyrig.yaml')
  writeFileSync(conf, `data_dir: ${join(dir, 'data')}\n${yaml}`)
  const n = { dir, log: '' }
  n.proc = spawn(bin, ['-config', conf, '-address', '1BoatSLRHtKNngkdXEeobR76b53LETtpyT'],
    { env: { HOME: dir, PATH: process.env.PATH }, stdio: ['ignore', 'ignore', 'pipe'] })
  n.proc.stderr.on('data', (d) => { n.log += d.toString() })
  n.exit = new Promise((resolve) => n.proc.once('exit', (code, signal) => resolve({ code, signal })))
  return n
}

async function waitFor (what, fn, node, ms = 20000) {
  const end = Date.now() + ms
  let last
  for (;;) {
    try { const v = await fn(); if (v) return v } catch (e) { last = e }
    if (Date.now() > end) throw new Error(`timeout waiting for ${what}${last ? ': ' + last.message : ''}\n${node.log}`)
    await sleep(100)
  }
}

// The mining node: difficulty 1, a heartbeat a second, so it has blocks
// within a few seconds; a header service that never answers.
const A_PORT = 18502
const a = startNode('mining', `api:
  port: ${A_PORT}
  history_interval: 200ms
gossip:
  port: 14052
  enable_dht: true
  bootstrap_peers:
mining:
  enabled: true
  difficulty: 1
  min_items: 1
  heartbeat_interval: 1s
  broadcast_mode: none
headers:
  bhs_url: "http://127.0.0.1:9"
  sync_on_boot: false
  poll_interval: 1h
`)
// The seeded node: records, claims and the absent services (header sync
// is always there on a running node; only a store that cannot be opened
// leaves it out).
const B_PORT = 18512
const bDir = join(home, 'seeded')
mkdirSync(join(bDir, 'data'), { recursive: true, mode: 0o700 })
execFileSync(seedBin, [join(bDir, 'data', 'tallyrig.db'), String(Date.now())], { stdio: 'inherit' })
const b = startNode('seeded', `api:
  port: ${B_PORT}
  bind: 0.0.0.0
  token: ${TOKEN}
gossip:
  port: 14053
  enable_dht: false
  bootstrap_peers:
mining:
  enabled: false
headers:
  bhs_url: ""
  sync_on_boot: false
`)

try {
  const AUTH = { Authorization: `Bearer ${TOKEN}` }
  await waitFor('the mining node', async () => (await get(A_PORT, '/health')).status === 200, a)
  await waitFor('the seeded node', async () => (await get(B_PORT, '/health', AUTH)).status === 200, b)
  await waitFor('a mined block', async () => (await get(A_PORT, '/api/blocks/latest')).status === 200, a, 30000)
  await waitFor('history samples', async () => JSON.parse((await get(A_PORT, '/api/history')).body).samples.length >= 3, a)

  const served = await get(A_PORT, '/openapi.json')
  assert.equal(served.status, 200)
  assert.equal(served.type, 'application/json')
  const doc = JSON.parse(served.body)
  // The guarded node serves the same description, and only with the token.
  assert.equal((await get(B_PORT, '/openapi.json')).status, 401)
  assert.equal((await get(B_PORT, '/openapi.json', AUTH)).body, served.body)

  const BASE = 'https://tallyrig.invalid/openapi.json'
  const ajv = new Ajv2020({ strict: false, allErrors: true })
  ajv.addSchema(doc, BASE)
  const validators = new Map()
  const validatorFor = (schema) => {
    const key = JSON.stringify(schema)
    if (!validators.has(key)) {
      validators.set(key, ajv.compile(JSON.parse(key.replaceAll('"#/components/', `"${BASE}#/components/`))))
    }
    return validators.get(key)
  }
  const resolve = (obj) => (obj && obj.$ref ? obj.$ref.slice(2).split('/').reduce((o, k) => o[k], doc) : obj)
  const templateOf = (path) => {
    const p = path.split('?')[0]
    if (doc.paths[p]) return p
    return Object.keys(doc.paths).find((t) => t.includes('{') &&
      new RegExp('^' + t.replace(/\{[^}]+\}/g, '[^/]+') + '$').test(p))
  }

  const hashB = JSON.parse((await get(B_PORT, '/api/blocks', AUTH)).body)[0].hash
  const hashA = JSON.parse((await get(A_PORT, '/api/blocks/latest')).body).hash
  const root = 'ab'.repeat(32)
  const common = ['/', '/health', '/metrics', '/status', '/api/tokens', '/api/tokens?limit=1', '/api/tokens?limit=0',
    '/api/portfolio', '/api/portfolio?offset=1', '/api/peers', '/api/peers?limit=1&offset=1', '/api/mining/status',
    '/api/headers/status', '/api/headers/tip', `/api/headers/verify?root=${root}&height=5`, '/api/headers/verify?height=1',
    '/api/headers/verify?root=ab&height=x', '/api/blocks', '/api/blocks?limit=2&offset=1', '/api/blocks/latest',
    '/api/blocks/count', '/api/blocks/nope', '/api/claims', '/api/claims?limit=1', '/api/claims?offset=-1',
    '/api/p2p/mesh', '/api/p2p/dht', '/api/history', '/openapi.json']
  const asks = [
    ...common.map((p) => [A_PORT, p, {}]), [A_PORT, `/api/blocks/${hashA}`, {}],
    ...common.map((p) => [B_PORT, p, AUTH]), [B_PORT, `/api/blocks/${hashB}`, AUTH],
    // The guard's own answers.
    [B_PORT, '/status', {}], [A_PORT, '/status', { Origin: 'http://evil.example' }],
    [A_PORT, '/health', { Host: 'rebound.example' }]
  ]
  const covered = new Set()
  const seen = new Set() // node, path template, status, form
  for (const [port, path, headers] of asks) {
    const what = `${port === A_PORT ? 'mining' : 'seeded'} node ${path} ${JSON.stringify(headers)}`
    const r = await get(port, path, headers)
    const template = templateOf(path)
    assert.ok(template, `${what}: no path in the description`)
    covered.add(template)
    const op = doc.paths[template].get
    const resp = resolve(op.responses[String(r.status)])
    assert.ok(resp, `${what}: status ${r.status} is not described (${r.body.slice(0, 200)})`)
    const types = Object.keys(resp.content ?? {})
    const type = types.find((t) => r.type === t || r.type.startsWith(t + ';'))
    assert.ok(type, `${what}: content type ${r.type}, described ${types}`)
    if (type === 'application/json') {
      const body = JSON.parse(r.body)
      const validate = validatorFor(resp.content[type].schema)
      assert.ok(validate(body), `${what}: ${ajv.errorsText(validate.errors)}\n${r.body.slice(0, 600)}`)
      seen.add(`${template} ${r.status} ${body && body.enabled === false ? 'disabled' : 'full'}`)
    } else {
      assert.ok(r.body.length > 0, what)
      seen.add(`${template} ${r.status}`)
    }
  }
  assert.deepEqual([...covered].sort(), Object.keys(doc.paths).sort(), 'every described path asked')
  // Both forms of the services a node may run without were checked, and the
  // error answers really came.
  for (const want of ['/api/mining/status 200 full', '/api/mining/status 200 disabled', '/api/headers/status 200 full', '/api/p2p/dht 200 full', '/api/p2p/dht 200 disabled', '/api/p2p/mesh 200 full',
    '/api/tokens 400 full', '/api/headers/verify 400 full', '/api/headers/verify 503 full', '/api/blocks/{hash} 404 full',
    '/api/blocks/{hash} 200 full', '/status 401 full', '/status 403 full', '/health 421 full']) {
    assert.ok(seen.has(want), `not seen: ${want}\n${[...seen].sort().join('\n')}`)
  }
  // A description that drifted is caught: an answer missing a required key
  // fails the same check.
  const blockSchema = validatorFor({ $ref: '#/components/schemas/PoIBlock' })
  const block = JSON.parse((await get(B_PORT, `/api/blocks/${hashB}`, AUTH)).body)
  assert.ok(blockSchema(block))
  delete block.height
  assert.ok(!blockSchema(block))
  console.log(`openapi answers: ok (${asks.length} requests, ${seen.size} route/status forms)`)
} finally {
  for (const n of [a, b]) if (n.proc.exitCode === null) n.proc.kill('SIGTERM')
  for (const n of [a, b]) {
    const e = await n.exit
    if (e.code !== 0) console.error(`node exited ${JSON.stringify(e)}\n${n.log}`)
  }
  rmSync(home, { recursive: true, force: true })
}
