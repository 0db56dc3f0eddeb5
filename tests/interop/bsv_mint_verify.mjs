// Checks tallyrigd's native mint transactions with the BSV TypeScript SDK:
// the SDK parses each serialised transaction, recomputes its ID, and runs
// every input's unlocking script against the spent output's locking script
// and amount in its own script interpreter. It also checks the inscription
// pushes, the change output and the fee rule.
//
// Usage: node --import ./polyfill.mjs bsv_mint_verify.mjs <generator binary>
import { execFileSync } from 'node:child_process'
import assert from 'node:assert/strict'
import { Transaction, Spend, LockingScript, Script, P2PKH, OP, Utils } from '@bsv/sdk'

const gen = process.argv[2]
assert.ok(gen, 'generator binary path required')
const cases = JSON.parse(execFileSync(gen, { encoding: 'utf8', maxBuffer: 64 << 20 }))
assert.ok(cases.length >= 4, 'expected several cases')

const varIntSize = (n) => (n < 0xfd ? 1 : n <= 0xffff ? 3 : n <= 0xffffffff ? 5 : 9)
const bytes = (s) => Array.from(Buffer.from(s, 'utf8'))
const isHex = (s) => /^([0-9a-fA-F]{2})*$/.test(s)
// The opcode a minimal push of n bytes starts with.
const pushOp = (n) => (n <= 75 ? n : n <= 0xff ? OP.OP_PUSHDATA1 : n <= 0xffff ? OP.OP_PUSHDATA2 : OP.OP_PUSHDATA4)

function spendFor (tx, i, utxo, satoshis) {
  const input = tx.inputs[i]
  return new Spend({
    sourceTXID: input.sourceTXID,
    sourceOutputIndex: input.sourceOutputIndex,
    sourceSatoshis: satoshis,
    lockingScript: LockingScript.fromHex(utxo.lockingScript),
    transactionVersion: tx.version,
    otherInputs: tx.inputs.filter((_, j) => j !== i),
    outputs: tx.outputs,
    inputIndex: i,
    unlockingScript: input.unlockingScript,
    inputSequence: input.sequence,
    lockTime: tx.lockTime
  })
}

let checkedInputs = 0
for (const c of cases) {
  const tx = Transaction.fromHex(c.rawTx)
  const where = `case "${c.name}"`
  assert.equal(tx.toHex(), c.rawTx, `${where}: re-serialisation differs`)
  assert.equal(tx.id('hex'), c.txid, `${where}: transaction ID`)
  assert.equal(tx.version, 1, `${where}: version`)
  assert.equal(tx.lockTime, 0, `${where}: lock time`)
  assert.equal(tx.inputs.length, c.utxos.length, `${where}: input count`)

  // Every input spends its coin, in order, and its script runs clean.
  let total = 0
  tx.inputs.forEach((input, i) => {
    const u = c.utxos[i]
    total += u.satoshis
    assert.equal(input.sourceTXID, u.txid, `${where}: input ${i} previous transaction`)
    assert.equal(input.sourceOutputIndex, u.vout, `${where}: input ${i} index`)
    assert.equal(input.sequence, 0xffffffff, `${where}: input ${i} sequence`)
    const chunks = input.unlockingScript.chunks
    assert.equal(chunks.length, 2, `${where}: input ${i} unlocking script pushes`)
    assert.equal(chunks[0].data.at(-1), 0x41, `${where}: input ${i} sighash byte`)
    assert.equal(Utils.toHex(chunks[1].data), c.publicKey, `${where}: input ${i} public key`)
    assert.equal(spendFor(tx, i, u, u.satoshis).validate(), true, `${where}: input ${i} script`)
    // The signature commits to the amount: one satoshi more must fail.
    if (i < 3) {
      assert.throws(() => spendFor(tx, i, u, u.satoshis + 1).validate(), undefined,
        `${where}: input ${i} verified with a wrong amount`)
    }
    checkedInputs++
  })

  // Output 0: OP_FALSE OP_RETURN "$KVX" "poi" token merkle miner, 0 satoshis.
  const ins = tx.outputs[0]
  assert.equal(ins.satoshis, 0, `${where}: inscription value`)
  const top = ins.lockingScript.chunks
  assert.equal(top[0].op, OP.OP_FALSE, `${where}: OP_FALSE`)
  assert.equal(top[1].op, OP.OP_RETURN, `${where}: OP_RETURN`)
  // The SDK keeps everything after OP_RETURN as one data blob; read the
  // pushes from it.
  const tail = top[1].data ?? []
  const pushes = Script.fromBinary(tail).chunks
  const want = [
    bytes('$KVX'),
    bytes('poi'),
    bytes(c.tokenID),
    isHex(c.merkleRoot) ? Utils.toArray(c.merkleRoot, 'hex') : bytes(c.merkleRoot),
    bytes(c.minerAddress)
  ]
  assert.equal(pushes.length, want.length, `${where}: push count`)
  want.forEach((w, k) => {
    assert.deepEqual(pushes[k].data ?? [], w, `${where}: push ${k + 1} bytes`)
    assert.equal(pushes[k].op, pushOp(w.length), `${where}: push ${k + 1} length prefix`)
  })
  assert.equal(new Script(pushes).toBinary().length, tail.length, `${where}: inscription has trailing bytes`)

  // Output 1 (when present): the change, P2PKH to the funding address.
  assert.ok(tx.outputs.length === 1 || tx.outputs.length === 2, `${where}: output count`)
  const p2pkh = new P2PKH().lock(c.fundingAddress).toHex()
  let outTotal = 0
  for (const o of tx.outputs) outTotal += o.satoshis
  if (tx.outputs.length === 2) {
    assert.equal(tx.outputs[1].lockingScript.toHex(), p2pkh, `${where}: change script`)
    assert.ok(tx.outputs[1].satoshis > 0, `${where}: zero change kept`)
  }

  // Fee = estimated size at 1 sat/byte, where the estimate counts every
  // input with a 106-byte unlocking script and includes the change output
  // even when it was dropped for being exactly zero.
  const outputsAsBuilt = tx.outputs.map((o) => o.lockingScript.toBinary().length)
  if (tx.outputs.length === 1) outputsAsBuilt.push(p2pkh.length / 2)
  let estimate = 4 + varIntSize(tx.inputs.length) + tx.inputs.length * (40 + 1 + 106) +
    varIntSize(outputsAsBuilt.length) + 4
  for (const len of outputsAsBuilt) estimate += 8 + varIntSize(len) + len
  const fee = total - outTotal
  assert.equal(fee, estimate, `${where}: fee`)
  assert.equal(fee, c.fee, `${where}: reported fee`)
  console.log(`ok ${where}: ${tx.inputs.length} inputs, ${tx.outputs.length} outputs, fee ${fee}, txid ${c.txid}`)
}
assert.ok(cases.some((c) => c.utxos.length > 252), 'a case with a 3-byte input count')
console.log(`all ${cases.length} transactions verified (${checkedInputs} inputs)`)
