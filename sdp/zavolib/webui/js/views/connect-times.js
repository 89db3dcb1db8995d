// Connect times page: per-phase timings of the last connects.
import { useResource } from '../api.js';
import {
  Badge, Card, Chips, DASH, DataState, PageHeader, Tiles, TimeCell, displayName, formatDuration, formatNumber,
  formatPercent, html, useState,
} from '../ui.js';

const list = (v) => (Array.isArray(v) ? v : []);
const duration = (p) => (typeof p.duration_ms === 'number' ? p.duration_ms : 0);

export function phaseLabel(phase) {
  if (!phase.name) return `#${phase.event_id ?? DASH}`;
  return displayName(String(phase.name).replace(/^CONNECT_TIME_ID_/, '').toLowerCase());
}

export function slowestPhase(record) {
  let slowest = null;
  for (const p of list(record.phases)) if (!slowest || duration(p) > duration(slowest)) slowest = p;
  return slowest;
}

// Mean, count, fastest and slowest per event id over the top-level phases.
export function phaseAverages(records) {
  const byId = new Map();
  for (const r of records) {
    for (const p of list(r.phases)) {
      const d = duration(p);
      const a = byId.get(p.event_id) ?? { eventId: p.event_id, label: phaseLabel(p), count: 0, total: 0, min: d, max: d };
      a.count += 1;
      a.total += d;
      a.min = Math.min(a.min, d);
      a.max = Math.max(a.max, d);
      byId.set(p.event_id, a);
    }
  }
  return [...byId.values()].map((a) => ({ ...a, average: a.total / a.count })).sort((x, y) => y.average - x.average);
}

const slept = (r) => typeof r.sleep_duration_ms === 'number' && r.sleep_duration_ms > 0;
export const RECORD_FILTERS = {
  all: () => true,
  clean: (r) => !r.user_interaction && !slept(r),
  sleep: slept,
  'user wait': (r) => Boolean(r.user_interaction),
};

function measuredFrom(p) {
  if (p.direct) return 'measured directly';
  if (p.from_name) return phaseLabel({ name: p.from_name });
  return p.from_event_id !== undefined ? `#${p.from_event_id}` : DASH;
}

// The phase tree as rows, depth first; nested phases carry their depth.
export function flattenPhases(phases, total, depth = 0, out = []) {
  for (const p of list(phases)) {
    out.push({
      label: phaseLabel(p), depth, from: measuredFrom(p), duration: p.duration_ms,
      share: total > 0 ? duration(p) / total : null,
    });
    flattenPhases(p.phases, total, depth + 1, out);
  }
  return out;
}

const PhaseTree = ({ record }) => html`
  <table class="table phases">
    <thead><tr><th>Phase</th><th>Measured from</th><th>Duration</th><th>Share</th></tr></thead>
    <tbody>${flattenPhases(record.phases, record.total_duration_ms).map((r) => html`
      <tr class=${r.depth ? 'nested' : ''}>
        <td class=${`indent-${Math.min(r.depth, 4)}`}>${r.label}${r.depth > 0 && html` <${Badge}>submodule<//>`}</td>
        <td>${r.from}</td><td>${formatDuration(r.duration)}</td><td>${r.share === null ? DASH : formatPercent(r.share)}</td>
      </tr>`)}
    </tbody>
  </table>`;

function RecordRow({ record }) {
  const [open, setOpen] = useState(false);
  const slowest = slowestPhase(record);
  return html`
    <tr class="row" data-connect=${record.connect}>
      <td><button type="button" class="expander" aria-expanded=${open} onClick=${() => setOpen(!open)}>
        ${open ? '\u25be' : '\u25b8'} #${record.connect ?? DASH}</button></td>
      <td><${TimeCell} time=${record.time} timestampMs=${record.timestamp_ms} /></td>
      <td>${formatDuration(record.total_duration_ms)}</td>
      <td>${slowest ? `${phaseLabel(slowest)} (${formatDuration(slowest.duration_ms)})` : DASH}</td>
      <td>${formatNumber(list(record.phases).length)}</td>
      <td class="badges">
        ${RECORD_FILTERS.clean(record) && html`<${Badge} kind="ok">clean<//>`}
        ${slept(record) && html`<${Badge} kind="warning">slept ${formatDuration(record.sleep_duration_ms)}<//>`}
        ${record.user_interaction && html`<${Badge} kind="info">user wait<//>`}
      </td>
    </tr>
    ${open && html`<tr class="details"><td colspan="6"><${PhaseTree} record=${record} /></td></tr>`}`;
}

function History({ doc }) {
  const [filter, setFilter] = useState('all');
  const records = list(doc.records).slice().sort((a, b) => (b.connect ?? 0) - (a.connect ?? 0));
  const newest = records[0];
  const slowest = newest && slowestPhase(newest);
  const averages = phaseAverages(records);
  const shown = records.filter(RECORD_FILTERS[filter]);
  return html`
    <${Tiles} tiles=${[
      ['Total connects', formatNumber(doc.total_connects)],
      ['Records held', `${formatNumber(doc.returned)} of ${formatNumber(doc.capacity)}`],
      ['Last connect', newest ? formatDuration(newest.total_duration_ms) : DASH],
      ['Slowest phase', slowest ? phaseLabel(slowest) : DASH, slowest && formatDuration(slowest.duration_ms)],
    ]} />
    <${Card} title="Average per phase occurrence" subtitle="Top-level phases of all records, slowest first">
      ${averages.length === 0 ? html`<p class="muted">No phases recorded.</p>` : html`
        <table class="table averages">
          <thead><tr><th>Phase</th><th>Average</th><th>Occurrences</th><th>Fastest</th><th>Slowest</th></tr></thead>
          <tbody>${averages.map((a) => html`
            <tr><td>${a.label}</td><td>${formatDuration(a.average)}</td><td>${formatNumber(a.count)}</td>
              <td>${formatDuration(a.min)}</td><td>${formatDuration(a.max)}</td></tr>`)}
          </tbody>
        </table>`}
    <//>
    <${Card} title="Connects" subtitle="Newest first; expand a connect to see its phases">
      <div class="filters">
        <${Chips} options=${Object.keys(RECORD_FILTERS).map((f) => [f, f])} value=${filter} onChange=${setFilter} />
      </div>
      ${shown.length === 0
        ? html`<p class="muted">${records.length ? 'No connect matches.' : 'No connects recorded yet.'}</p>`
        : html`
          <table class="table records">
            <thead><tr><th>Connect</th><th>Time</th><th>Total</th><th>Slowest phase</th><th>Phases</th><th></th></tr></thead>
            <tbody>${shown.map((r) => html`<${RecordRow} key=${r.connect} record=${r} />`)}</tbody>
          </table>`}
    <//>`;
}

export function ConnectTimesView() {
  const history = useResource('zavolib/connect-time/history.json');
  return html`
    <${PageHeader} title="Connect times" subtitle="Per-phase timings of the last connects, as reported to telemetry"
      onRefresh=${history.reload} loading=${history.loading} />
    <${DataState} resource=${history} what="the connect-time history">${(doc) => html`<${History} doc=${doc} />`}<//>`;
}
