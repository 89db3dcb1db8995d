// Formatters and the Status page's row builders (no browser needed).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { displayName, formatAge, formatDuration, formatGp, formatNumber, formatSetting } from '../js/ui.js';
import {
  REGISTRATION_DETAILS, REGISTRATION_SUMMARY, filterGroups, registrationRows, settingGroups, settingRow,
} from '../js/status-data.mjs';

test('durations', () => {
  const cases = [[0, '0 ms'], [999, '999 ms'], [1000, '1.00 s'], [9990, '9.99 s'], [10000, '10.0 s'],
    [59900, '59.9 s'], [60000, '1 min 0 s'], [125400, '2 min 5 s'], [null, '\u2014'], [undefined, '\u2014'],
    ['12', '\u2014']];
  for (const [ms, text] of cases) assert.equal(formatDuration(ms), text, `${ms}`);
});

test('ages', () => {
  const now = 10_000_000_000;
  const cases = [[0, '0s ago'], [59_999, '59s ago'], [60_000, '1m ago'], [3_599_999, '59m ago'], [3_600_000, '1h ago'],
    [86_399_999, '23h ago'], [86_400_000, '1d ago'], [-1, 'in the future']];
  for (const [ago, text] of cases) assert.equal(formatAge(now - ago, now), text, `${ago}`);
  assert.equal(formatAge(undefined, now), '\u2014');
});

test('numbers use digit grouping; missing values are a dash', () => {
  assert.equal(formatNumber(1234567), (1234567).toLocaleString());
  assert.equal(formatNumber(undefined), '\u2014');
  assert.equal(formatNumber(NaN), '\u2014');
});

test('setting names', () => {
  const cases = [['sa_pop_selection', 'SA PoP selection'], ['enable_connection_cache_cp_gp', 'Enable connection cache captive portal GP'],
    ['geoinfo_update_interval_minutes_wifi', 'Geo info update interval minutes Wi-Fi'], ['ias_blklist', 'ZOD blacklist'],
    ['nat64_ip', 'NAT64 IP'], ['reconnect_distance_km', 'Reconnect distance km'], ['candidates_usa', 'Candidates USA'],
    ['dns_rtt_ms', 'DNS RTT ms'], ['sta_hardcoded', 'STA hardcoded'], ['cell_ut', 'Cellular UT'], ['segment_id', 'Segment ID']];
  for (const [key, name] of cases) assert.equal(displayName(key), name);
});

test('setting values: booleans, switches that hold numbers, other numbers', () => {
  const cases = [['update_segment', true, 'Enabled'], ['update_segment', false, 'Disabled'],
    ['enabled', -1, 'Not set'], ['enabled', 0, 'Disabled'], ['enabled', 2, 'Enabled'],
    ['captive_portal_enabled', -1, 'Not set'], ['enable_x', 1, 'Enabled'], ['preflight_connectivity_test', 0, 'Disabled'],
    ['enabledness', 1, '1'], ['timeout_seconds', 10, '10'], ['segment_id', -1, '-1'], ['name', 'x', 'x'], ['list', ['a', 'b'], 'a, b'],
    ['missing', null, '\u2014']];
  for (const [key, value, text] of cases) assert.equal(formatSetting(key, value), text, `${key}=${value}`);
  assert.equal(formatGp('enabled', 1), 'on');
  assert.equal(formatGp('enabled', 0), 'off');
  assert.equal(formatGp('enabled', -1), 'not set');
  assert.equal(formatGp('test_only', true), 'on');
  assert.equal(formatGp('validity_period', 604800), formatNumber(604800));
});

test('registration rows: only listed fields, each by its display rule', () => {
  const message = {
    visibleDeviceName: 'laptop', deviceId: '', deviceType: 'LINUX', osVersion: 12, clientReleaseGroup: 'UNSPECIFIED',
    connectivityType: 'CONN_WIFI_HOTSPOT', isTcp: false, capabilities: ['A', 'B'], capabilitiesHigher: [],
    allMacAddresses: ['x', 3], deviceUuid: { nested: 'no' }, clientConfigVersion: null,
    token: 'SECRET', authToken: 'SECRET', password: 'SECRET', jwt: 'SECRET',
  };
  const rows = [...registrationRows(message, REGISTRATION_SUMMARY), ...registrationRows(message, REGISTRATION_DETAILS)];
  assert.deepEqual(rows.map((r) => [r.key, r.value]), [
    ['visibleDeviceName', 'laptop'], ['deviceType', 'LINUX'], ['osVersion', '12'], ['connectivityType', 'WIFI HOTSPOT'],
    ['isTcp', 'UDP'], ['capabilities', 'A, B']]);
  assert.equal(registrationRows({ clientReleaseGroup: 'BETA' }, REGISTRATION_SUMMARY)[0].value, 'BETA');
  assert.deepEqual(registrationRows(null, REGISTRATION_SUMMARY), []);
  assert.deepEqual(registrationRows(['visibleDeviceName'], REGISTRATION_SUMMARY), []);
  // Inherited members are not the message's own.
  assert.deepEqual(registrationRows(Object.create({ deviceId: 'x' }), REGISTRATION_SUMMARY), []);
});

const SETTINGS = {
  preflight_connectivity_test: 1,
  preflight_connectivity_test_gp: 0,
  orphan_gp: 5,
  steering: { segment_id: 3, update_segment: true },
  connection_cache: { enabled: 1, enabled_gp: -1, lonely_gp: 2 },
};

test('settings groups: general first, "_gp" folded into an existing base key', () => {
  const groups = settingGroups(SETTINGS);
  assert.deepEqual(groups.map((g) => g.group), ['general', 'steering', 'connection_cache']);
  const rows = Object.fromEntries(groups.map((g) => [g.group, g.rows.map((r) => [r.path, r.gp])]));
  assert.deepEqual(rows.general, [['preflight_connectivity_test', 0], ['orphan_gp', undefined]]);
  assert.deepEqual(rows.connection_cache, [['connection_cache.enabled', -1], ['connection_cache.lonely_gp', undefined]]);
  assert.deepEqual(settingGroups('nope'), []);
});

test('settings search matches the displayed name', () => {
  const groups = settingGroups(SETTINGS);
  assert.deepEqual(filterGroups(groups, 'SEGMENT ID').map((g) => g.rows.map((r) => r.path)), [['steering.segment_id']]);
  assert.deepEqual(filterGroups(groups, 'segment_id'), []);  // the raw key is not what is shown
  assert.equal(filterGroups(groups, '  '), groups);
});

test('summary rows find a dotted path and its pushed value', () => {
  assert.deepEqual(settingRow(SETTINGS, 'connection_cache.enabled'),
    { key: 'enabled', path: 'connection_cache.enabled', name: 'Connection cache enabled', value: 1, gp: -1 });
  assert.equal(settingRow(SETTINGS, 'preflight_connectivity_test').gp, 0);
  assert.equal(settingRow(SETTINGS, 'keepalive.total_tries').value, undefined);
  assert.equal(settingRow(null, 'steering.segment_id').value, undefined);
});
