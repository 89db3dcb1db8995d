// JSON fetching for the console pages: one time-out for the whole exchange,
// and every failure turned into an Error whose message is shown as is.
import { useCallback, useEffect, useRef, useState } from './ui.js';

export const TIMEOUT_MS = 15000;

// Sources are resolved against the console's folder (/ui/), so they reach the
// library's pages at /zavolib/...
export const sourceUrl = (path) => new URL(`../${path}`, document.baseURI).href;

export async function fetchJson(url, { timeoutMs = TIMEOUT_MS, fetchImpl = globalThis.fetch } = {}) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), timeoutMs);
  try {
    const res = await fetchImpl(url, { cache: 'no-store', signal: ctrl.signal, headers: { Accept: 'application/json' } });
    if (!res.ok) throw new Error(`${res.status} ${res.statusText || 'request failed'}`);
    const doc = await res.json();
    if (doc && typeof doc === 'object' && doc.error) throw new Error(String(doc.error));
    return doc;
  } catch (e) {
    if (ctrl.signal.aborted) throw new Error(`Request timed out after ${timeoutMs / 1000}s`);
    throw e instanceof Error ? e : new Error(String(e));
  } finally {
    clearTimeout(timer);
  }
}

// Loads one source; a failed reload keeps the last good data beside the error.
export function useResource(path) {
  const [state, setState] = useState({ data: null, error: null, loading: true });
  const generation = useRef(0);
  const reload = useCallback(() => {
    const mine = ++generation.current;
    setState((s) => ({ ...s, loading: true }));
    fetchJson(sourceUrl(path)).then(
      (data) => mine === generation.current && setState({ data, error: null, loading: false }),
      (e) => mine === generation.current && setState((s) => ({ data: s.data, error: e.message, loading: false })));
  }, [path]);
  useEffect(() => {
    reload();
    return () => { generation.current++; };
  }, [reload]);
  return { ...state, reload };
}
