// Page frame: toolbar with the three tabs; the location hash picks the page.
import { html, render, useEffect, useState } from './ui.js';
import { StatusView } from './views/status.js';
import { SteeringView } from './views/steering.js';
import { ConnectTimesView } from './views/connect-times.js';

const PAGES = [
  { id: 'status', title: 'Status', view: StatusView },
  { id: 'steering', title: 'Steering', view: SteeringView },
  { id: 'connect-times', title: 'Connect times', view: ConnectTimesView },
];

const pageForHash = (hash) => PAGES.find((p) => `#${p.id}` === hash) ?? PAGES[0];

function useHash() {
  const [hash, setHash] = useState(location.hash);
  useEffect(() => {
    const onChange = () => setHash(location.hash);
    addEventListener('hashchange', onChange);
    return () => removeEventListener('hashchange', onChange);
  }, []);
  return hash;
}

function App() {
  const page = pageForHash(useHash());
  const View = page.view;
  return html`
    <header class="toolbar">
      <span class="brand">ZavoLib</span>
      <nav class="tabs">
        ${PAGES.map((p) => html`
          <a href=${`#${p.id}`} class=${p === page ? 'tab active' : 'tab'}
             aria-current=${p === page ? 'page' : undefined}>${p.title}</a>`)}
      </nav>
    </header>
    <main id="page" data-page=${page.id}><${View} key=${page.id} /></main>`;
}

document.title = 'ZavoLib status';
render(html`<${App} />`, document.getElementById('app'));
