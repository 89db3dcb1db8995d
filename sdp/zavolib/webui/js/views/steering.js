// Steering page: the history of stand-alone PoP selection samples.
import { useResource } from '../api.js';
import {
  Badge, Card, Chips, DASH, DataState, PageHeader, SearchBox, Tiles, TimeCell, formatDuration, formatNumber,
  formatPercent, html, useState,
} from '../ui.js';

const RESULTS = ['success', 'failure', 'cancelled', 'skipped'];
const RESULT_KIND = { success: 'ok', failure: 'error', cancelled: 'warning', skipped: 'neutral' };
const list = (v) => (Array.isArray(v) ? v : []);

// Lower is better; the weighted value decides when the sample carries it.
const penaltyOf = (c) => (typeof c.weighted_normalized_penalty === 'number' ? c.weighted_normalized_penalty : c.penalty);

export function lowestPenaltyIndex(candidates) {
  let best = -1;
  candidates.forEach((c, i) => {
    const p = penaltyOf(c);
    if (typeof p === 'number' && (best < 0 || p < penaltyOf(candidates[best]))) best = i;
  });
  return best;
}

export function sampleMatches(sample, filter, query) {
  if (filter !== 'all' && sample.result !== filter) return false;
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const texts = [String(sample.run ?? ''), sample.geo_country ?? ''];
  for (const c of list(sample.candidates)) texts.push(c.name ?? '', c.country ?? '', c.ip ?? '');
  return texts.some((t) => String(t).toLowerCase().includes(q));
}

function Candidates({ candidates }) {
  if (candidates.length === 0) return html`<p class="muted">No candidates in this sample.</p>`;
  const slowest = Math.max(0, ...candidates.map((c) => (typeof c.rtt_ms === 'number' ? c.rtt_ms : 0)));
  const best = lowestPenaltyIndex(candidates);
  return html`
    <table class="table candidates">
      <thead><tr><th>Name</th><th>Country</th><th>IP</th><th>RTT</th><th>Status</th><th>PoP status</th>
        <th>PoP load</th><th>Penalty</th></tr></thead>
      <tbody>${candidates.map((c, i) => html`
        <tr class=${i === best ? 'best' : ''}>
          <td>${c.name || DASH} ${i === best && html`<${Badge} kind="ok">lowest penalty<//>`}</td>
          <td>${c.country || DASH}</td><td class="mono">${c.ip || DASH}</td>
          <td class="rtt"><span>${typeof c.rtt_ms === 'number' ? `${formatNumber(c.rtt_ms)} ms` : DASH}</span>
            <span class="bar"><span class="bar-fill"
              style=${{ width: `${slowest > 0 && typeof c.rtt_ms === 'number' ? (100 * c.rtt_ms) / slowest : 0}%` }}></span></span></td>
          <td>${c.status ?? DASH}</td><td>${formatNumber(c.pop_status)}</td><td>${formatNumber(c.pop_load)}</td>
          <td>${formatNumber(c.penalty)}${typeof c.weighted_normalized_penalty === 'number'
            && html` <span class="muted">(${c.weighted_normalized_penalty.toFixed(3)})</span>`}</td>
        </tr>`)}
      </tbody>
    </table>`;
}

function SampleRow({ sample }) {
  const [open, setOpen] = useState(false);
  const candidates = list(sample.candidates);
  const kind = RESULT_KIND[sample.result] ?? 'neutral';
  return html`
    <tr class="row" data-run=${sample.run}>
      <td><button type="button" class="expander" aria-expanded=${open} onClick=${() => setOpen(!open)}>
        ${open ? '\u25be' : '\u25b8'} #${sample.run ?? DASH}</button></td>
      <td><${TimeCell} time=${sample.time} timestampMs=${sample.timestamp_ms} /></td>
      <td><${Badge} kind=${kind}>${sample.result ?? 'unknown'}<//>
        ${sample.result !== 'success' && sample.error_code ? html` <span class="error-text">${sample.error ?? `error ${sample.error_code}`}</span>` : ''}</td>
      <td>${formatDuration(sample.duration_ms)}</td>
      <td>${typeof sample.probe_success === 'boolean' ? (sample.probe_success ? 'yes' : 'no') : DASH}</td>
      <td>${sample.geo_country || DASH}</td>
      <td>${formatNumber(candidates.length)}</td>
    </tr>
    ${open && html`<tr class="details"><td colspan="7"><${Candidates} candidates=${candidates} /></td></tr>`}`;
}

function Samples({ doc }) {
  const [filter, setFilter] = useState('all');
  const [query, setQuery] = useState('');
  const samples = list(doc.samples).slice().sort((a, b) => (b.run ?? 0) - (a.run ?? 0));
  const shown = samples.filter((s) => sampleMatches(s, filter, query));
  const successes = samples.filter((s) => s.result === 'success').length;
  return html`
    <${Tiles} tiles=${[
      ['Total runs', formatNumber(doc.total_runs)],
      ['Samples held', `${formatNumber(doc.returned)} of ${formatNumber(doc.capacity)}`],
      ['Success rate', samples.length ? formatPercent(successes / samples.length) : DASH],
      ['Shown', formatNumber(shown.length)],
    ]} />
    <${Card} title="Samples" subtitle="Newest first; expand a run to see its candidates">
      <div class="filters">
        <${Chips} options=${[['all', 'all'], ...RESULTS.map((r) => [r, r])]} value=${filter} onChange=${setFilter} />
        <${SearchBox} value=${query} onInput=${setQuery} placeholder="Run, country, candidate name or IP" />
      </div>
      ${shown.length === 0
        ? html`<p class="muted">${samples.length ? 'No sample matches.' : 'No samples yet.'}</p>`
        : html`
          <table class="table samples">
            <thead><tr><th>Run</th><th>Time</th><th>Result</th><th>Duration</th><th>Probe</th><th>Country</th>
              <th>Candidates</th></tr></thead>
            <tbody>${shown.map((s) => html`<${SampleRow} key=${s.run} sample=${s} />`)}</tbody>
          </table>`}
    <//>`;
}

export function SteeringView() {
  const samples = useResource('zavolib/steering/samples.json');
  return html`
    <${PageHeader} title="Steering" subtitle="SA PoP selection sample history" onRefresh=${samples.reload}
      loading=${samples.loading} />
    <${DataState} resource=${samples} what="the steering samples">${(doc) => html`<${Samples} doc=${doc} />`}<//>`;
}
