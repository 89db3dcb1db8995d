// Field lists of the Status page and the builders of its rows. The
// registration message can also carry authentication material, so only the
// fields listed here are ever read from it.
import { displayName } from './ui.js';

export const REGISTRATION_SUMMARY = [
  ['visibleDeviceName', 'Device name'],
  ['deviceId', 'Device ID'],
  ['deviceType', 'Platform'],
  ['osVersion', 'OS version'],
  ['clientVersionName', 'Client version'],
  ['clientReleaseGroup', 'Release group'],
  ['connectivityType', 'Network'],
  ['isTcp', 'Tunnel transport'],
];

export const REGISTRATION_DETAILS = [
  ['visibleDeviceId', 'Visible device ID'],
  ['deviceCategory', 'Device category'],
  ['osType', 'OS type'],
  ['clientVersionNumber', 'Client version number'],
  ['deviceUptime', 'Device uptime (raw)'],
  ['deviceMacAddress', 'Device MAC address'],
  ['deviceUuid', 'Device UUID'],
  ['clientConfigVersion', 'Client config version'],
  ['allMacAddresses', 'All MAC addresses'],
  ['capabilities', 'Capabilities'],
  ['capabilitiesHigher', 'Capabilities higher'],
];

export const CONNECTION_SETTINGS = [
  'preflight_connectivity_test',
  'connection_cache.enabled',
  'connection_cache.captive_portal_enabled',
  'connection_cache.geoinfo_enabled',
  'keepalive.timeout_seconds',
  'keepalive.total_tries',
];

export const STEERING_SETTINGS = [
  'steering.segment_id',
  'steering.update_segment',
  'steering.candidates',
  'steering.udp_candidates_before_tcp_fallback',
  'sa_pop_selection.enabled',
];

const GP_SUFFIX = '_gp';
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const own = (obj, key) => isObject(obj) && Object.prototype.hasOwnProperty.call(obj, key);

function showable(value) {
  if (typeof value === 'string') return value !== '';
  if (typeof value === 'number') return Number.isFinite(value);
  if (typeof value === 'boolean') return true;
  return Array.isArray(value) && value.length > 0 && value.every((v) => typeof v === 'string');
}

function registrationText(key, value) {
  if (key === 'isTcp') return value ? 'TCP' : 'UDP';
  if (key === 'connectivityType' && typeof value === 'string') return value.replace(/^CONN_/, '').replace(/_/g, ' ');
  if (Array.isArray(value)) return value.join(', ');
  return String(value);
}

// [{ key, label, value }] for the listed fields that hold something to show.
export function registrationRows(message, fields) {
  if (!isObject(message)) return [];
  const rows = [];
  for (const [key, label] of fields) {
    if (!own(message, key)) continue;
    const value = message[key];
    if (!showable(value)) continue;
    if (key === 'clientReleaseGroup' && value === 'UNSPECIFIED') continue;
    rows.push({ key, label, value: registrationText(key, value) });
  }
  return rows;
}

// One setting by path ("group.key" or a top-level "key"), with its pushed
// companion when there is one.
export function settingRow(settings, path) {
  const parts = path.split('.');
  const key = parts[parts.length - 1];
  const holder = parts.length > 1 ? settings?.[parts[0]] : settings;
  // The group is part of the label: several groups have a key named "enabled".
  const row = { key, path, name: displayName(parts.join('_')), value: own(holder, key) ? holder[key] : undefined };
  if (own(holder, key + GP_SUFFIX)) row.gp = holder[key + GP_SUFFIX];
  return row;
}

// Top-level scalars form the group "general"; each top-level object is a group.
// A "_gp" key becomes the badge of its base key when that exists in the group.
export function settingGroups(settings) {
  if (!isObject(settings)) return [];
  const general = {};
  const groups = [];
  for (const [key, value] of Object.entries(settings)) {
    if (isObject(value)) groups.push([key, value]);
    else general[key] = value;
  }
  if (Object.keys(general).length) groups.unshift(['general', general]);
  return groups.map(([group, members]) => ({
    group,
    name: displayName(group),
    rows: Object.keys(members)
      .filter((k) => !(k.endsWith(GP_SUFFIX) && own(members, k.slice(0, -GP_SUFFIX.length))))
      .map((k) => {
        const row = { key: k, path: group === 'general' ? k : `${group}.${k}`, name: displayName(k), value: members[k] };
        if (own(members, k + GP_SUFFIX)) row.gp = members[k + GP_SUFFIX];
        return row;
      }),
  }));
}

// Keeps the rows whose displayed name contains the query (any letter case).
export function filterGroups(groups, query) {
  const q = query.trim().toLowerCase();
  if (!q) return groups;
  return groups
    .map((g) => ({ ...g, rows: g.rows.filter((r) => r.name.toLowerCase().includes(q)) }))
    .filter((g) => g.rows.length > 0);
}
