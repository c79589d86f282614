// Shorter runs of the call reliability bench (bench/calls/reliability.mjs):
// four members joining within one second end in a full mesh where everyone
// hears everyone; rounds of random joins, leaves and drops across four members
// leave the peer maps matching the channel, with nothing left over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useCallSuite } from './calls-fixture.js';
import { runChurn, runMeshJoin } from '../../bench/calls/reliability.js';

const MESH = ['anna', 'boris', 'vera', 'gleb'];
const CHURN = ['kira', 'lev', 'mila', 'nik'];

const suite = useCallSuite([...MESH, ...CHURN]);

test('four members joining within one second: every connection connected, everyone hears everyone', async (t) => {
  const seed = Number(process.env.CALLS_SEED ?? Date.now() % 100000);
  t.diagnostic(`seed ${seed}`);
  const r = await runMeshJoin({ browser: suite.browser, service: suite.service, names: MESH, seed });
  t.diagnostic(`clicks at ${r.offsets.join(', ')} ms; full mesh ${r.meshMs} ms after the last click`);
  assert.ok(r.spreadMs < 1000, `the joins fell within one second (${r.spreadMs} ms)`);
  assert.deepEqual(r.unheard, []);
  for (const m of r.members) {
    assert.equal(m.captures, 1, `${m.name}: one capture`);
    assert.deepEqual(m.audioElements.map((a) => a.peer).sort(), MESH.filter((n) => n !== m.name).sort(), `${m.name}: one element per peer`);
    assert.equal(m.detectors, MESH.length, `${m.name}: a speaking detector for itself and each peer`);
  }
  assert.deepEqual(r.problems, []);
});

test('rounds of random joins, leaves and drops: peer maps match the channel, nothing left over', async (t) => {
  const seed = Number(process.env.CALLS_SEED ?? Date.now() % 100000);
  t.diagnostic(`seed ${seed}`);
  const r = await runChurn({ browser: suite.browser, service: suite.service, names: CHURN, rounds: 8, seed, log: (l) => t.diagnostic(l) });
  assert.equal(r.failed, null, r.failed ? `round ${r.failed.round} (${r.failed.actions.join(', ')}): ${r.failed.violations.join('; ')}\n${JSON.stringify(r.logs, null, 1)}` : '');
  assert.equal(r.rounds.length, 8);
  assert.deepEqual(r.problems, []);
});
