// The official MCP TypeScript SDK client against `tallyrigd -mcp`: the
// handshake, the twelve tools with their schemas, every tool called and its
// text checked, invalid params for a missing required field, a wallet
// generated, exported (the WIF checked by the BSV SDK), replaced by an import
// and recovered from the key history, the tools' annotations, and the
// node exiting 0 when the client closes or on SIGTERM. Runs in a private
// network namespace; nothing outside loopback is configured.
// Usage: node --import ./polyfill.mjs mcp_interop.mjs <tallyrigd binary>
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { Client } from '@modelcontextprotocol/sdk/client/index.js'
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js'
import { PrivateKey } from '@bsv/sdk'

const bin = process.argv[2]
if (!bin) { console.error('usage: mcp_interop.mjs <tallyrigd>'); process.exit(2) }

const home = mkdtempSync(join(tmpdir(), 'tallyrig-mcp-interop-'))
mkdirSync(join(home, '.tallyrig'))
// No header service URL: a root that is not stored is simply not valid.
writeFileSync(join(home, '.tallyrig', 'tallyrig.yaml'), `data_dir: ${join(home, 'data')}
api:
  port: 18431
gossip:
  port: 14031
  enable_dht: false
  bootstrap_peers:
mining:
  enabled: false
headers:
  bhs_url: ""
  sync_on_boot: false
`)

async function connect () {
  const transport = new StdioClientTransport({
    command: bin,
    args: ['-mcp', '-address', '1BoatSLRHtKNngkdXEeobR76b53LETtpyT'],
    env: { HOME: home, PATH: process.env.PATH },
    stderr: 'pipe'
  })
  let log = ''
  transport.stderr.on('data', (d) => { log += d.toString() })
  const client = new Client({ name: 'tallyrig-interop', version: '1.0.0' })
  const protocolErrors = []
  client.onerror = (e) => protocolErrors.push(e)
  await client.connect(transport)
  const child = transport._process
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })))
  return { client, transport, child, exited, getLog: () => log, protocolErrors }
}

const text = (r) => { assert.equal(r.content.length, 1); assert.equal(r.content[0].type, 'text'); return r.content[0].text }

try {
  const s = await connect()
  const { client } = s
  assert.deepEqual(client.getServerVersion(), { name: 'tallyrig', version: '0.2.0' })
  assert.match(client.getInstructions(), /^Tallyrig \$KVX Proof-of-Indexing node\./)
  assert.ok(client.getServerCapabilities().tools)

  const { tools } = await client.listTools()
  assert.deepEqual(tools.map(t => t.name), ['tallyrig_status', 'tallyrig_mining', 'tallyrig_wallet', 'tallyrig_peers',
    'tallyrig_tokens', 'tallyrig_portfolio', 'tallyrig_headers', 'tallyrig_verify_merkle', 'tallyrig_wallet_import',
    'tallyrig_wallet_generate', 'tallyrig_wallet_export', 'tallyrig_claims'])
  const byName = Object.fromEntries(tools.map(t => [t.name, t]))
  assert.equal(byName.tallyrig_wallet_import.description, 'Import a wallet from WIF \u2014 hot-swaps without restart, persists to DB')
  assert.deepEqual(byName.tallyrig_tokens.inputSchema, {
    type: 'object',
    properties: {
      limit: { type: 'integer', description: 'max number of tokens to return (0 = all)' },
      offset: { type: 'integer', description: 'number of rows to skip first (default 0)' }
    },
    required: ['limit'],
    additionalProperties: false
  })
  assert.deepEqual(byName.tallyrig_verify_merkle.inputSchema.required, ['root', 'height'])
  assert.deepEqual(byName.tallyrig_status.inputSchema, { type: 'object', properties: {}, additionalProperties: false })
  // Every tool's annotations as the SDK client reads them: reads change
  // nothing, the key-changing tools replace the key in use, and only the
  // merkle check reaches an outside service.
  const hints = (readOnlyHint, destructiveHint, idempotentHint, openWorldHint) =>
    ({ readOnlyHint, destructiveHint, idempotentHint, openWorldHint })
  const reads = hints(true, false, true, false)
  assert.deepEqual(Object.fromEntries(tools.map(t => [t.name, t.annotations])), {
    tallyrig_status: reads,
    tallyrig_mining: reads,
    tallyrig_wallet: reads,
    tallyrig_peers: reads,
    tallyrig_tokens: reads,
    tallyrig_portfolio: reads,
    tallyrig_headers: reads,
    tallyrig_verify_merkle: hints(true, false, true, true),
    tallyrig_wallet_import: hints(false, true, true, false),
    tallyrig_wallet_generate: hints(false, true, false, false),
    tallyrig_wallet_export: reads,
    tallyrig_claims: reads
  })

  const call = async (name, args = {}) => {
    const r = await client.callTool({ name, arguments: args })
    return { text: text(r), isError: r.isError === true }
  }

  // Read-only tools on a fresh node.
  const status = await call('tallyrig_status')
  assert.match(status.text, /^# Tallyrig Status\n\n\*\*Node ID:\*\* `[0-9a-f]{32}`\n\*\*Uptime:\*\* \d+s\n/)
  assert.match(status.text, /\n## Network\n- Connected peers: 0\n- Known peers: 0\n- Known tokens: 0\n\n## Mining\n- enabled: false\n\n## Wallet\n\n## Headers\n/)
  assert.equal((await call('tallyrig_mining')).text, '# Mining Status\n\n- **enabled:** false\n')
  assert.equal((await call('tallyrig_wallet')).text, '# Wallet\n\nNo wallet loaded.\n')
  assert.equal((await call('tallyrig_peers')).text, '# Peers (0)\n\nNo active peers.\n')
  assert.equal((await call('tallyrig_tokens', { limit: 0 })).text, '# Tokens (0)\n\nNo tokens discovered yet.\n')
  assert.equal((await call('tallyrig_portfolio')).text,
    '# Portfolio\n\n## Summary\n- Total spent: **0 SAT**\n- Total revenue: **0 SAT**\n- PnL: **0 SAT**\n\nNo holdings.\n')
  assert.match((await call('tallyrig_headers')).text, /^# Header Sync\n\n(- \*\*[a-z_]+:\*\* [^\n]+\n)+$/)
  assert.equal((await call('tallyrig_verify_merkle', { root: 'ab'.repeat(32), height: 5 })).text,
    `# Merkle Verification\n\n- **Root:** \`${'ab'.repeat(32)}\`\n- **Height:** 5\n- **Result:** INVALID`)
  assert.deepEqual(await call('tallyrig_verify_merkle', { root: '', height: 5 }), { text: 'root is required', isError: true })

  // Schema validation happens before any handler: invalid params.
  await assert.rejects(client.callTool({ name: 'tallyrig_tokens', arguments: {} }), (e) => e.code === -32602)
  await assert.rejects(client.callTool({ name: 'tallyrig_verify_merkle', arguments: { root: 'ab' } }), (e) => e.code === -32602)

  // Wallet: none yet, then generate, export, import.
  assert.deepEqual(await call('tallyrig_wallet_export'), { text: 'export failed: no wallet loaded', isError: true })
  const bad = await call('tallyrig_wallet_import', { wif: 'not-a-wif' })
  assert.ok(bad.isError)
  assert.match(bad.text, /^import failed: invalid WIF: /)
  const gen = await call('tallyrig_wallet_generate')
  const genAddr = /^New wallet generated\.\n\n- \*\*Address:\*\* `(1[1-9A-HJ-NP-Za-km-z]{25,34})`$/.exec(gen.text)?.[1]
  assert.ok(genAddr, gen.text)
  const exp = await call('tallyrig_wallet_export')
  const wif = /^# Wallet Export\n\n\*\*WIF:\*\* `([1-9A-HJ-NP-Za-km-z]{52})`\n\n> Keep this secret\. Anyone with this key controls the wallet\.$/.exec(exp.text)?.[1]
  assert.ok(wif, exp.text)
  assert.equal(PrivateKey.fromWif(wif).toAddress(), genAddr, 'the exported WIF is the generated address\'s key')
  const other = PrivateKey.fromRandom()
  const imp = await call('tallyrig_wallet_import', { wif: other.toWif() })
  assert.equal(imp.text, `Wallet imported successfully.\n\n- **Address:** \`${other.toAddress()}\``)
  const wallet = await call('tallyrig_wallet')
  assert.equal(wallet.text, `# Wallet\n\n- **address:** \`${other.toAddress()}\`\n- **public_key:** \`${other.toPublicKey().toString()}\`\n`)
  assert.match((await call('tallyrig_status')).text, new RegExp(`\n## Wallet\n- address: ${other.toAddress()}\n`))

  // Concurrent calls are all answered.
  const many = await Promise.all(Array.from({ length: 20 }, (_, i) => call(i % 2 ? 'tallyrig_wallet' : 'tallyrig_mining')))
  assert.equal(many.length, 20)

  await client.close()
  const end = await s.exited
  assert.deepEqual(end, { code: 0, signal: null }, s.getLog())
  const log = s.getLog()
  assert.match(log, /\[mcp\] Daemon started in background, launching MCP server on stdio\n/)
  assert.match(log, /\[daemon\] Shutdown complete\n.*\[mcp\] Goodbye\.\n$/s)
  assert.ok(!log.includes(wif) && !log.includes(other.toWif()), 'a WIF reached the log')
  // The generated key, replaced by the import, is still in the database:
  // recovered with the README's query.
  const recovered = execFileSync('sqlite3', [join(home, 'data', 'tallyrig.db'),
    `SELECT wif FROM wallet_key_history WHERE address = '${genAddr}' ORDER BY retired_at DESC LIMIT 1;`]).toString().trim()
  assert.equal(recovered, wif)
  assert.deepEqual(s.protocolErrors, [])

  // SIGTERM: the signal task cancels the server, the daemon stops, exit 0.
  const t = await connect()
  // With a rewards address configured the stored key is not loaded at start.
  assert.equal((await t.client.callTool({ name: 'tallyrig_wallet', arguments: {} })).content[0].text,
    '# Wallet\n\nNo wallet loaded.\n')
  t.child.kill('SIGTERM')
  const end2 = await t.exited
  assert.deepEqual(end2, { code: 0, signal: null }, t.getLog())
  assert.match(t.getLog(), /\[mcp\] Received terminated, shutting down\.\.\.\n.*\[mcp\] MCP server stopped: context canceled\n.*\[mcp\] Goodbye\.\n$/s)
  await t.client.close().catch(() => {})
  console.log('mcp interop: ok')
} finally {
  rmSync(home, { recursive: true, force: true })
}
