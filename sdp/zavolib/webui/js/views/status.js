// Status page: the last registration message and the runtime settings.
import { useResource } from '../api.js';
import {
  Badge, Card, DataState, Notice, PageHeader, SearchBox, formatGp, formatSetting, html, useMemo, useState,
} from '../ui.js';
import {
  CONNECTION_SETTINGS, REGISTRATION_DETAILS, REGISTRATION_SUMMARY, STEERING_SETTINGS, filterGroups,
  registrationRows, settingGroups, settingRow,
} from '../status-data.mjs';

const Fields = ({ rows }) => html`
  <dl class="fields">
    ${rows.map((r) => html`<div class="field" data-key=${r.key}><dt>${r.label}</dt><dd>${r.value}</dd></div>`)}
  </dl>`;

function RegistrationCard({ resource }) {
  const { data, error, reload } = resource;
  const subtitle = 'Last register request sent by this client';
  if (data === null) {
    return html`
      <${Card} title="Registration" subtitle=${subtitle} className="registration">
        ${error
          ? html`<${Notice} kind="warning" title="Registration unavailable" onRetry=${reload}>
              Could not load the saved registration message. It may not exist until the first registration attempt.<//>`
          : html`<p class="muted">Loading\u2026</p>`}
      <//>`;
  }
  const summary = registrationRows(data, REGISTRATION_SUMMARY);
  const details = registrationRows(data, REGISTRATION_DETAILS);
  return html`
    <${Card} title="Registration" subtitle=${subtitle} className="registration">
      ${summary.length ? html`<${Fields} rows=${summary} />` : html`<p class="muted">No registration fields.</p>`}
      ${details.length > 0 && html`
        <details class="disclosure"><summary>More registration details</summary><${Fields} rows=${details} /></details>`}
    <//>`;
}

const SettingValue = ({ row }) => html`
  <span class="value">${formatSetting(row.key, row.value)}</span>
  ${'gp' in row && html` <${Badge} kind="gp" title="Value pushed by the service">GP ${formatGp(row.key, row.gp)}<//>`}`;

const SummaryCard = ({ title, settings, paths }) => html`
  <${Card} title=${title} className="summary">
    <dl class="fields">
      ${paths.map((p) => settingRow(settings, p)).map((r) => html`
        <div class="field" data-path=${r.path}><dt>${r.name}</dt><dd><${SettingValue} row=${r} /></dd></div>`)}
    </dl>
  <//>`;

function AllSettings({ settings }) {
  const [query, setQuery] = useState('');
  const groups = useMemo(() => settingGroups(settings), [settings]);
  const shown = filterGroups(groups, query);
  return html`
    <details class="disclosure card all-settings">
      <summary>All runtime settings</summary>
      <${SearchBox} value=${query} onInput=${setQuery} placeholder="Search settings" />
      ${shown.length === 0 && html`<p class="muted">No setting matches.</p>`}
      ${shown.map((g) => html`
        <table class="table settings-group" data-group=${g.group}>
          <caption>${g.name}</caption>
          <tbody>${g.rows.map((r) => html`
            <tr data-path=${r.path}><th scope="row">${r.name}</th><td><${SettingValue} row=${r} /></td></tr>`)}
          </tbody>
        </table>`)}
    </details>`;
}

export function StatusView() {
  const settings = useResource('zavolib/settings.json');
  const registration = useResource('zavolib/register_message.json');
  const refresh = () => { settings.reload(); registration.reload(); };
  return html`
    <${PageHeader} title="Status" subtitle="Device registration and runtime settings for support"
      onRefresh=${refresh} loading=${settings.loading || registration.loading} />
    <${RegistrationCard} resource=${registration} />
    <${DataState} resource=${settings} what="the runtime settings">${(doc) => html`
      <div class="grid">
        <${SummaryCard} title="Connection" settings=${doc} paths=${CONNECTION_SETTINGS} />
        <${SummaryCard} title="Steering" settings=${doc} paths=${STEERING_SETTINGS} />
      </div>
      <${AllSettings} settings=${doc} />`}
    <//>`;
}
