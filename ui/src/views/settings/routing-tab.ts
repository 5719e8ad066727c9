// The routing tab, shown in the settings modal and in Mission Control: a test bench that asks the
// router what it would do with a brief (launching nothing), the switches, the tier mapping, the
// heuristic and the quota with its gauges. Every change is saved at once, and only the member
// it changed is written, over routing settings read fresh right before the save: a value
// changed elsewhere meanwhile (another tab, the router's consent step) is never put back, and a
// value the back end refused is not carried along by the next save.

import '../../shared/routing.css';
import { api, escapeHtml } from '../../shared/api.ts';
import { onLocaleChange, translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import {
  argvRows,
  BENCH_DEBOUNCE_MS,
  flagsText,
  isEligible,
  isObject,
  listAt,
  numberFieldValue,
  objectAt,
  overlayRouting,
  readPreview,
  reasonParts,
  splitList,
  textAt,
  TIERS,
  withMember,
  type Block,
  type MemberChange,
  type NumberField,
  type PreviewView,
} from '../../shared/routing-model.ts';
import { forgetRoutingEnabled } from '../../shared/routing-switch.ts';
import { updateSettings } from '../../shared/settings-writes.ts';

/** One quota gauge as the back end gives it. */
interface Gauge {
  provider: string;
  status: string;
  consumptionPct: number;
  reservePct: number;
  launches: number;
}

function readGauges(answer: unknown): Gauge[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(isObject).map((gauge) => ({
    provider: textAt(gauge.provider),
    status: textAt(gauge.status) || 'ok',
    consumptionPct: typeof gauge.consumptionPct === 'number' ? gauge.consumptionPct : 0,
    reservePct: typeof gauge.reservePct === 'number' ? gauge.reservePct : 0,
    launches: typeof gauge.launches === 'number' ? gauge.launches : 0,
  }));
}

const cssToken = (text: string): string => text.replace(/[^a-z0-9_-]/gi, '-');
const t = (key: string, params?: Record<string, unknown>): string => escapeHtml(translate(key, params));

/** The pills, reason, flags, command line and score of a preview, as HTML. */
export function previewHtml(preview: PreviewView): string {
  const decision = preview.decision;
  const tier = decision.tier ?? '';
  const pills: string[] = [
    `<span class="rt-pill tier-${escapeHtml(cssToken(tier || 'none'))}">${escapeHtml(tier || '—')}</span>`,
    `<span class="rt-pill">${escapeHtml(decision.source ?? '')}</span>`,
  ];
  if (decision.provider && decision.requestedProvider && decision.provider !== decision.requestedProvider) {
    pills.push(`<span class="rt-pill rt-moved">${escapeHtml(decision.requestedProvider)} → ${escapeHtml(decision.provider)}</span>`);
  }
  if (decision.deferred) pills.push(`<span class="rt-pill rt-deferred">${t('routing.bench.deferred')}</span>`);
  const reason = reasonParts(decision).join(' · ');
  const flags = flagsText(decision.overrides);
  const rows = argvRows(preview);
  const argv =
    rows.kind === 'error'
      ? `<div class="rt-argv rt-error">${t('routing.bench.argvError')} ${escapeHtml(rows.error)}</div>`
      : rows.kind === 'one'
        ? `<div class="rt-argv"><span class="rt-argv-label">${t('routing.bench.argv')}</span><code>${escapeHtml(rows.line)}</code></div>`
        : rows.kind === 'two'
          ? `<div class="rt-argv"><span class="rt-argv-label">${t('routing.bench.argvBefore')}</span><code>${escapeHtml(rows.before)}</code></div>` +
            `<div class="rt-argv"><span class="rt-argv-label">${t('routing.bench.argvAfter')}</span><code>${escapeHtml(rows.after)}</code></div>`
          : '';
  const heuristic = preview.heuristic ?? {};
  const deepHits = listAt(heuristic.deepHits);
  const fastHits = listAt(heuristic.fastHits);
  const score =
    `${t('routing.bench.score')} ${escapeHtml(String(heuristic.score ?? 0))} ` +
    `(${t('routing.bench.wouldBe')} ${escapeHtml(preview.heuristicTier ?? '—')}) ` +
    `+${deepHits.length} / -${fastHits.length} · ${escapeHtml(String(heuristic.scopeFiles ?? 0))} ${t('routing.bench.files')} · ` +
    `${escapeHtml(String(heuristic.length ?? 0))} ${t('routing.bench.chars')}`;
  const chips =
    deepHits.length + fastHits.length > 0
      ? `<div class="rt-hits">${deepHits.map((word) => `<mark class="rt-hit deep">${escapeHtml(word)}</mark>`).join('')}` +
        `${fastHits.map((word) => `<mark class="rt-hit fast">${escapeHtml(word)}</mark>`).join('')}</div>`
      : '';
  return (
    `<div class="rt-verdict">${pills.join('')}</div>` +
    (reason ? `<div class="rt-reason">${escapeHtml(reason)}</div>` : '') +
    `<div class="rt-flags"><code>${flags ? escapeHtml(flags) : t('routing.bench.noFlags')}</code></div>` +
    argv +
    `<div class="rt-score">${score}</div>${chips}`
  );
}

/** The gauges as HTML; the empty-list text without any. */
export function gaugesHtml(gauges: readonly Gauge[]): string {
  if (gauges.length === 0) return `<p class="muted rt-nodata">${t('routing.quota.noData')}</p>`;
  return gauges
    .map((gauge) => {
      const fill = Math.max(0, Math.min(100, gauge.consumptionPct));
      const reserve = Math.max(0, Math.min(100, gauge.reservePct));
      return (
        `<div class="rt-gauge" data-provider="${escapeHtml(gauge.provider)}">` +
        `<div class="rt-gauge-head"><b>${escapeHtml(gauge.provider)}</b><span class="rt-pill status-${escapeHtml(cssToken(gauge.status))}">${escapeHtml(gauge.status)}</span></div>` +
        `<div class="rt-bar"><span class="rt-bar-fill status-${escapeHtml(cssToken(gauge.status))}" style="width:${fill}%"></span>` +
        `<span class="rt-bar-reserve" style="width:${reserve}%"></span></div>` +
        `<div class="rt-gauge-line muted">${escapeHtml(`${gauge.consumptionPct}%`)} · ${escapeHtml(String(gauge.launches))} ${t('routing.quota.launches')} · ` +
        `${t('routing.quota.reserve')} ${escapeHtml(`${gauge.reservePct}%`)}</div></div>`
      );
    })
    .join('');
}

/** Fills `area` with the routing tab; it reloads from the back end each time it is drawn and
 *  keeps no state beyond its working copy. */
export function renderRoutingTab(area: HTMLElement): void {
  area.innerHTML = `<div class="routing-tab"><p class="muted">${t('common.loading')}</p></div>`;
  const root = area.firstElementChild as HTMLElement;
  let working: Block = overlayRouting(null);
  let providers: string[] = [];
  const bench = { provider: 'claude', tier: '', brief: '' };
  let benchTimer: ReturnType<typeof setTimeout> | null = null;
  let benchRequest = 0;
  let gaugeRequest = 0;
  let unsubscribe: () => void = () => {};

  const gone = (): boolean => !root.isConnected;

  async function load(): Promise<void> {
    try {
      const [settings, specs] = await Promise.all([api.getSettings(), api.providerSpecs()]);
      working = overlayRouting(objectAt(settings).routing);
      providers = Array.isArray(specs) ? specs.filter(isObject).map((spec) => textAt(spec.provider)).filter((id) => id !== '') : [];
    } catch (error) {
      console.error('routing: settings load', error);
      working = overlayRouting(null);
      providers = [];
    }
    bench.provider = providers.includes('claude') ? 'claude' : (providers[0] ?? 'claude');
    draw();
    unsubscribe = onLocaleChange(() => {
      if (gone()) unsubscribe();
      else draw();
    });
  }

  const section = (iconName: string, title: string, help: string, body: string, extraClass = ''): string =>
    `<section class="rt-section${extraClass}"><h3>${icon(iconName, 15)}<span>${t(title)}</span></h3>` +
    (help ? `<p class="rt-help muted">${t(help)}</p>` : '') +
    body +
    '</section>';

  const checkbox = (path: string, checked: boolean, label: string): string =>
    `<label class="rt-check"><input type="checkbox" data-path="${path}"${checked ? ' checked' : ''}> <span>${t(label)}</span></label>`;

  const numberInput = (field: NumberField, value: unknown, label: string, attributes = ''): string =>
    `<label class="rt-field"><span class="field-label">${t(label)}</span>` +
    `<input class="field-input" type="number" data-number="${field}" value="${escapeHtml(String(value ?? ''))}"${attributes}></label>`;

  function draw(): void {
    if (gone()) return;
    const layers = objectAt(working.layers);
    const map = objectAt(working.map);
    const heuristic = objectAt(working.heuristic);
    const thresholds = objectAt(heuristic.thresholds);
    const quota = objectAt(working.quota);
    const providerOptions = providers
      .map((id) => `<option value="${escapeHtml(id)}"${id === bench.provider ? ' selected' : ''}>${escapeHtml(id)}</option>`)
      .join('');
    const tierOptions =
      `<option value="">${t('routing.tier.auto')}</option>` +
      TIERS.map((tier) => `<option value="${tier}"${tier === bench.tier ? ' selected' : ''}>${tier}</option>`).join('');
    const benchBody =
      `<div class="rt-bench-row"><select class="field-input" data-bench="provider">${providerOptions}</select>` +
      `<select class="field-input" data-bench="tier">${tierOptions}</select></div>` +
      `<textarea class="field-input rt-brief" rows="5" data-bench="brief" placeholder="${t('routing.bench.placeholder')}">${escapeHtml(bench.brief)}</textarea>` +
      '<div class="rt-bench-out"></div>';
    const activation =
      checkbox('enabled', working.enabled !== false, 'routing.enable.label') +
      `<div class="rt-layers">` +
      checkbox('layers.tag', layers.tag !== false, 'routing.layer.tag') +
      checkbox('layers.heuristic', layers.heuristic !== false, 'routing.layer.heuristic') +
      checkbox('layers.llm', layers.llm !== false, 'routing.layer.llm') +
      `<p class="rt-help muted">${t('routing.layer.llmHelp')}</p></div>`;
    const rows = TIERS.flatMap((tier) =>
      providers.map((provider) => {
        const entry = objectAt(objectAt(map[tier])[provider]);
        const key = `data-tier="${tier}" data-provider="${escapeHtml(provider)}"`;
        return (
          `<tr><td><span class="rt-pill tier-${tier}">${tier}</span></td><td>${escapeHtml(provider)}</td>` +
          `<td><input type="checkbox" data-map="enabled" ${key} title="${t('routing.map.enabledHelp')}"${isEligible(entry) ? ' checked' : ''}></td>` +
          `<td><input class="field-input" data-map="model" ${key} value="${escapeHtml(textAt(entry.model))}" placeholder="${t('routing.map.inherit')}"></td>` +
          `<td><input class="field-input" data-map="effort" ${key} value="${escapeHtml(textAt(entry.effort))}" placeholder="${t('routing.map.inherit')}"></td></tr>`
        );
      }),
    ).join('');
    const mapping =
      `<table class="rt-map"><thead><tr><th>${t('routing.map.tier')}</th><th>${t('routing.map.provider')}</th>` +
      `<th title="${t('routing.map.enabledHelp')}">${t('routing.map.enabled')}</th><th>${t('routing.map.model')}</th><th>${t('routing.map.effort')}</th></tr></thead>` +
      `<tbody>${rows}</tbody></table>`;
    const heuristicBody =
      `<div class="rt-grid">${numberInput('low', thresholds.low, 'routing.heuristic.low', ' step="any"')}` +
      `${numberInput('high', thresholds.high, 'routing.heuristic.high', ' step="any"')}</div>` +
      `<label class="rt-field"><span class="field-label">${t('routing.heuristic.deepWords')}</span>` +
      `<textarea class="field-input" rows="3" data-list="heuristic.deepWords">${escapeHtml(listAt(heuristic.deepWords).join(', '))}</textarea></label>` +
      `<label class="rt-field"><span class="field-label">${t('routing.heuristic.fastWords')}</span>` +
      `<textarea class="field-input" rows="3" data-list="heuristic.fastWords">${escapeHtml(listAt(heuristic.fastWords).join(', '))}</textarea></label>` +
      `<div class="rt-actions"><button type="button" class="btn btn-secondary" data-act="reset-lexicon">${t('routing.heuristic.reset')}</button>` +
      `<span class="rt-help muted">${t('routing.heuristic.resetHelp')}</span></div>`;
    const quotaBody =
      checkbox('quota.enabled', quota.enabled !== false, 'routing.quota.enable') +
      `<div class="rt-grid">${numberInput('reservePct', quota.reservePct, 'routing.quota.reserve', ' min="0" max="90"')}` +
      `${numberInput('windowHours', quota.windowHours, 'routing.quota.windowHours', ' min="1"')}` +
      `${numberInput('windowBudget', quota.windowBudget, 'routing.quota.budget', ' min="1"')}</div>` +
      `<label class="rt-field"><span class="field-label">${t('routing.quota.alternates')}</span>` +
      `<input class="field-input" data-list="quota.alternates" placeholder="codex, gemini" value="${escapeHtml(listAt(quota.alternates).join(', '))}"></label>` +
      `<p class="rt-help muted">${t('routing.quota.alternatesHelp')}</p>` +
      '<div class="rt-gauges"></div>' +
      `<div class="rt-actions"><button type="button" class="btn btn-secondary" data-act="reset-quota">${t('routing.quota.reset')}</button></div>`;
    root.innerHTML =
      section('play', 'routing.bench.title', 'routing.bench.help', benchBody, ' rt-bench') +
      section('zap', 'routing.enable.title', '', activation) +
      section('grid', 'routing.map.title', 'routing.map.help', mapping) +
      section('code', 'routing.heuristic.title', 'routing.heuristic.help', heuristicBody) +
      section('gauge', 'routing.quota.title', 'routing.quota.help', quotaBody);
    void refreshBench();
    void refreshGauges();
  }

  async function refreshBench(): Promise<void> {
    // A keystroke's timer may fire after the host took the tab away.
    if (gone()) return;
    const request = ++benchRequest;
    const input: { provider: string; brief?: string; tier?: string } = { provider: bench.provider };
    if (bench.brief !== '') input.brief = bench.brief;
    if (bench.tier !== '') input.tier = bench.tier;
    let html: string;
    try {
      const preview = readPreview(await api.routingPreview(input as { provider: string; brief: string }));
      if (!preview) throw new Error('no preview');
      html = previewHtml(preview);
    } catch (error) {
      console.error('routing: preview', error);
      html = `<p class="rt-error">${t('routing.bench.error')}</p>`;
    }
    // A slower answer to an earlier brief must not replace the one for the brief shown.
    if (request !== benchRequest || gone()) return;
    const out = root.querySelector<HTMLElement>('.rt-bench-out');
    if (out) out.innerHTML = html;
  }

  async function refreshGauges(): Promise<void> {
    const request = ++gaugeRequest;
    let gauges: Gauge[] = [];
    try {
      gauges = readGauges(await api.routingQuotaGauges());
    } catch (error) {
      console.error('routing: jauges', error);
    }
    if (request !== gaugeRequest || gone()) return;
    const host = root.querySelector<HTMLElement>('.rt-gauges');
    if (host) host.innerHTML = gaugesHtml(gauges);
  }

  /** Applies the changes to the working copy and saves them over the fresh settings. */
  async function save(changes: readonly MemberChange[]): Promise<void> {
    for (const [path, value] of changes) working = withMember(working, path, value);
    try {
      await updateSettings((fresh) => {
        let block = objectAt(fresh.routing);
        for (const [path, value] of changes) block = withMember(block, path, value);
        return { ...fresh, routing: block };
      });
    } catch (error) {
      console.error('routing: sauvegarde', error);
    }
    if (gone()) return;
    void refreshBench();
  }

  const memberAt = (path: readonly string[]): unknown => path.reduce<unknown>((value, key) => objectAt(value)[key], working);

  const NUMBER_PATHS: Record<NumberField, readonly string[]> = {
    low: ['heuristic', 'thresholds', 'low'],
    high: ['heuristic', 'thresholds', 'high'],
    reservePct: ['quota', 'reservePct'],
    windowHours: ['quota', 'windowHours'],
    windowBudget: ['quota', 'windowBudget'],
  };

  async function handleChange(event: Event): Promise<void> {
    const element = event.target as HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;
    const data = element.dataset;
    if (data.bench === 'provider' || data.bench === 'tier') {
      bench[data.bench] = element.value;
      if (benchTimer !== null) clearTimeout(benchTimer);
      benchTimer = null;
      void refreshBench();
      return;
    }
    if (data.path) {
      const path = data.path.split('.');
      await save([[path, (element as HTMLInputElement).checked]]);
      // The router buttons read the switch again rather than trust what they last saw.
      if (data.path === 'enabled') forgetRoutingEnabled();
      if (data.path === 'quota.enabled' && !gone()) void refreshGauges();
      return;
    }
    if (data.map && data.tier && data.provider) {
      const path = ['map', data.tier, data.provider, data.map];
      if (data.map === 'enabled') return save([[path, (element as HTMLInputElement).checked]]);
      const text = element.value.trim();
      return save([[path, text === '' ? undefined : text]]);
    }
    if (data.list) return save([[data.list.split('.'), splitList(element.value)]]);
    if (data.number) {
      const path = NUMBER_PATHS[data.number as NumberField];
      if (!path) return;
      const value = numberFieldValue(data.number as NumberField, element.value, memberAt(path));
      // The field shows what is stored: a clamped value, or the former one after bad text.
      if (value !== undefined) element.value = String(value);
      return save([[path, value]]);
    }
  }

  async function handleClick(event: MouseEvent): Promise<void> {
    const act = (event.target as HTMLElement).closest<HTMLElement>('[data-act]')?.dataset.act;
    if (act === 'reset-lexicon') {
      await save([
        [['heuristic', 'deepWords'], []],
        [['heuristic', 'fastWords'], []],
        [['heuristic', 'thresholds', 'low'], -1],
        [['heuristic', 'thresholds', 'high'], 2],
      ]);
      draw();
    } else if (act === 'reset-quota') {
      try {
        await api.routingResetQuota();
      } catch (error) {
        console.error('routing: reset quota', error);
      }
      if (gone()) return;
      void refreshGauges();
      void refreshBench();
    }
  }

  root.addEventListener('change', (event) => void handleChange(event));
  root.addEventListener('click', (event) => void handleClick(event));
  root.addEventListener('input', (event) => {
    const element = event.target as HTMLTextAreaElement;
    if (element.dataset.bench !== 'brief') return;
    bench.brief = element.value;
    if (benchTimer !== null) clearTimeout(benchTimer);
    benchTimer = setTimeout(() => {
      benchTimer = null;
      void refreshBench();
    }, BENCH_DEBOUNCE_MS);
  });
  void load();
}
