// The page side of the event transport benchmark: a listener that counts the events and bytes of
// each round through the page's own transport, and reports them when the round's end arrives.
// The back end measures the time; this page only proves that every event reached a listener.

import { invoke, on } from '../src/shared/api.ts';

interface RoundEnd {
  readonly round: number;
}

let events = 0;
let bytes = 0;
const state = document.getElementById('state');

on('pty:data', (payload) => {
  const { id, data } = payload as { id?: unknown; data?: unknown };
  if (id !== 'bench') return;
  events += 1;
  if (typeof data === 'string') bytes += data.length;
  else if (data instanceof Uint8Array) bytes += data.length;
});

on('bench:end', (payload) => {
  const { round } = payload as RoundEnd;
  const report = { round, events, bytes };
  events = 0;
  bytes = 0;
  if (state) state.textContent = `round ${round}: ${report.events} events`;
  void invoke('bench_round_done', report);
});

void invoke('bench_page_ready', {});
