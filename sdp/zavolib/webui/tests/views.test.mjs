// The data rules of the Steering and Connect times pages.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { lowestPenaltyIndex, sampleMatches } from '../js/views/steering.js';
import { RECORD_FILTERS, flattenPhases, phaseAverages, phaseLabel, slowestPhase } from '../js/views/connect-times.js';

test('lowest penalty: the weighted value when present, else the plain one', () => {
  assert.equal(lowestPenaltyIndex([{ penalty: 10, weighted_normalized_penalty: 0.9 }, { penalty: 50, weighted_normalized_penalty: 0.2 }]), 1);
  assert.equal(lowestPenaltyIndex([{ penalty: 30 }, { penalty: 20 }, { penalty: 4294967295 }]), 1);
  assert.equal(lowestPenaltyIndex([]), -1);
  assert.equal(lowestPenaltyIndex([{ name: 'no penalty' }]), -1);
});

test('sample filter and search', () => {
  const s = { run: 17, result: 'failure', geo_country: 'DE',
    candidates: [{ name: 'fra1', country: 'NL', ip: '198.18.1.2' }] };
  const cases = [['all', '', true], ['failure', '', true], ['success', '', false], ['all', '17', true],
    ['all', 'de', true], ['all', 'FRA', true], ['all', 'nl', true], ['all', '198.18.1', true], ['all', 'par', false],
    ['success', 'fra', false]];
  for (const [filter, query, match] of cases) assert.equal(sampleMatches(s, filter, query), match, `${filter}/${query}`);
  assert.equal(sampleMatches({ run: 1 }, 'all', 'x'), false);
});

test('phase labels', () => {
  assert.equal(phaseLabel({ name: 'CONNECT_TIME_ID_DNS_RESOLVE', event_id: 5 }), 'DNS resolve');
  assert.equal(phaseLabel({ name: 'CONNECT_TIME_ID_POP_RTT_PROBE' }), 'PoP RTT probe');
  assert.equal(phaseLabel({ name: '', event_id: 9 }), '#9');
  assert.equal(phaseLabel({ event_id: 12 }), '#12');
});

const RECORDS = [
  { connect: 1, total_duration_ms: 1000, sleep_duration_ms: 0, user_interaction: false,
    phases: [{ event_id: 1, name: 'A', duration_ms: 100 }, { event_id: 2, name: 'B', duration_ms: 900 }] },
  { connect: 2, total_duration_ms: 500, sleep_duration_ms: 20, user_interaction: true,
    phases: [{ event_id: 1, name: 'A', duration_ms: 300 }, { event_id: 3, duration_ms: 250,
      phases: [{ event_id: 2, name: 'B', duration_ms: 5000 }] }] },
];

test('averages per event id over top-level phases, slowest first', () => {
  assert.deepEqual(phaseAverages(RECORDS).map((a) => [a.eventId, a.average, a.count, a.min, a.max]),
    [[2, 900, 1, 900, 900], [3, 250, 1, 250, 250], [1, 200, 2, 100, 300]]);
  assert.deepEqual(phaseAverages([]), []);
});

test('record filters and the slowest phase', () => {
  const pick = (f) => RECORDS.filter(RECORD_FILTERS[f]).map((r) => r.connect);
  assert.deepEqual(pick('all'), [1, 2]);
  assert.deepEqual(pick('clean'), [1]);
  assert.deepEqual(pick('sleep'), [2]);
  assert.deepEqual(pick('user wait'), [2]);
  assert.equal(slowestPhase(RECORDS[0]).event_id, 2);
  assert.equal(slowestPhase({ phases: [] }), null);
});

test('phase tree rows: nesting depth, measured-from text and share of the total', () => {
  const phases = [
    { event_id: 1, name: 'CONNECT_TIME_ID_ZAVORUN_START', duration_ms: 250, direct: true },
    { event_id: 5, name: 'CONNECT_TIME_ID_DNS_RESOLVE', duration_ms: 750, direct: false, from_event_id: 1,
      from_name: 'CONNECT_TIME_ID_ZAVORUN_START', phases: [{ event_id: 9, duration_ms: 100, direct: false, from_event_id: 8 }] },
  ];
  assert.deepEqual(flattenPhases(phases, 1000).map((r) => [r.label, r.depth, r.from, r.share]), [
    ['Zavorun start', 0, 'measured directly', 0.25], ['DNS resolve', 0, 'Zavorun start', 0.75], ['#9', 1, '#8', 0.1]]);
  assert.equal(flattenPhases(phases, 0)[0].share, null);
});
