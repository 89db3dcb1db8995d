// Shared components and formatters. The view library comes from the vendor
// scripts the page loads before this module; the formatters need none of it.
const P = globalThis.preact;
const Hooks = globalThis.preactHooks ?? {};
export const html = P && globalThis.htm ? globalThis.htm.bind(P.h) : undefined;
export const render = P?.render;
export const { useCallback, useEffect, useMemo, useRef, useState } = Hooks;

export const DASH = '\u2014';
const missing = (v) => v === undefined || v === null || (typeof v === 'number' && !Number.isFinite(v));

// ---- formatters -----------------------------------------------------------

export function formatNumber(n) {
  return missing(n) || typeof n !== 'number' ? DASH : n.toLocaleString();
}

export function formatDuration(ms) {
  if (missing(ms) || typeof ms !== 'number') return DASH;
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(ms < 10000 ? 2 : 1)} s`;
  const totalSeconds = Math.floor(ms / 1000);
  return `${Math.floor(totalSeconds / 60)} min ${totalSeconds % 60} s`;
}

export function formatAge(timestampMs, now = Date.now()) {
  if (missing(timestampMs) || typeof timestampMs !== 'number') return DASH;
  const diff = now - timestampMs;
  if (diff < 0) return 'in the future';
  const s = Math.floor(diff / 1000);
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export const formatPercent = (share) => (missing(share) ? DASH : `${Math.round(share * 100)}%`);

const ABBREVIATIONS = {
  blklist: 'blacklist', cell: 'cellular', cp: 'captive portal', dns: 'DNS', geoinfo: 'geo info', gp: 'GP',
  ias: 'ZOD', id: 'ID', ip: 'IP', ms: 'ms', km: 'km', nat64: 'NAT64', pop: 'PoP', rtt: 'RTT', sa: 'SA',
  sta: 'STA', usa: 'USA', ut: 'UT', wifi: 'Wi-Fi',
};

// "sa_pop_selection" -> "SA PoP selection".
export function displayName(key) {
  const words = String(key).split('_').filter((w) => w !== '').map((w) => ABBREVIATIONS[w.toLowerCase()] ?? w);
  const text = words.join(' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const SWITCH_NAME = /(^|_)enabled?($|_)|connectivity_test/;
export const isSwitchName = (key) => SWITCH_NAME.test(String(key));

// A switch may hold a number: below 0 is "not set".
function switchState(value) {
  if (value < 0) return 'unset';
  return value > 0 ? 'on' : 'off';
}

export function formatSetting(key, value) {
  if (missing(value)) return DASH;
  if (typeof value === 'boolean') return value ? 'Enabled' : 'Disabled';
  if (typeof value === 'number' && isSwitchName(key)) {
    return { unset: 'Not set', on: 'Enabled', off: 'Disabled' }[switchState(value)];
  }
  if (typeof value === 'number') return formatNumber(value);
  if (Array.isArray(value)) return value.length ? value.map(String).join(', ') : DASH;
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

// The value pushed by the service, shown in a small badge.
export function formatGp(key, value) {
  if (missing(value)) return DASH;
  if (typeof value === 'boolean') return value ? 'on' : 'off';
  if (typeof value === 'number' && isSwitchName(key)) {
    return { unset: 'not set', on: 'on', off: 'off' }[switchState(value)];
  }
  return formatSetting(key, value);
}

// ---- components -----------------------------------------------------------

export function PageHeader({ title, subtitle, onRefresh, loading }) {
  return html`
    <div class="page-header">
      <div><h1>${title}</h1><p class="subtitle">${subtitle}</p></div>
      <button type="button" class="button" onClick=${onRefresh} disabled=${loading}>
        ${loading ? 'Loading\u2026' : 'Refresh'}</button>
    </div>`;
}

export function Notice({ kind = 'info', title, children, onRetry }) {
  return html`
    <div class=${`notice notice-${kind}`} role=${kind === 'info' ? 'status' : 'alert'}>
      <div>${title && html`<strong>${title}</strong> `}${children}</div>
      ${onRetry && html`<button type="button" class="button" onClick=${onRetry}>Retry</button>`}
    </div>`;
}

// The common frame of a data page: error rules and the loading state.
export function DataState({ resource, what, children }) {
  const { data, error, loading, reload } = resource;
  if (data === null && error) {
    return html`<${Notice} kind="error" title=${`Could not load ${what}.`} onRetry=${reload}>${error}<//>`;
  }
  if (data === null) return html`<${Notice}>${loading ? 'Loading\u2026' : 'No data.'}<//>`;
  return html`
    ${error && html`<${Notice} kind="warning" title="Showing the last data received."
      onRetry=${reload}>Refreshing failed: ${error}<//>`}
    ${children(data)}`;
}

export const Card = ({ title, subtitle, children, className = '' }) => html`
  <section class=${`card ${className}`}>
    ${title && html`<h2>${title}</h2>`}
    ${subtitle && html`<p class="subtitle">${subtitle}</p>`}
    ${children}
  </section>`;

export const Tiles = ({ tiles }) => html`
  <div class="tiles">
    ${tiles.map(([label, value, hint]) => html`
      <div class="tile"><div class="tile-label">${label}</div><div class="tile-value">${value}</div>
        ${hint && html`<div class="tile-hint">${hint}</div>`}</div>`)}
  </div>`;

export const Badge = ({ kind = 'neutral', children, title }) =>
  html`<span class=${`badge badge-${kind}`} title=${title}>${children}</span>`;

export const Chips = ({ options, value, onChange }) => html`
  <div class="chips" role="group">
    ${options.map(([id, label]) => html`
      <button type="button" class=${id === value ? 'chip active' : 'chip'} aria-pressed=${id === value}
              onClick=${() => onChange(id)}>${label}</button>`)}
  </div>`;

export const SearchBox = ({ value, onInput, placeholder }) => html`
  <input type="search" class="search" value=${value} placeholder=${placeholder}
         onInput=${(e) => onInput(e.currentTarget.value)} />`;

export const TimeCell = ({ time, timestampMs }) => html`
  <span>${time ?? DASH}</span><span class="muted"> ${formatAge(timestampMs)}</span>`;
