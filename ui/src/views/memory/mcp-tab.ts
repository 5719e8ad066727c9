// The MCP servers tab of the memory modal: the registry's servers for the open project (its own
// and the global ones), switched on and off, probed, added and edited in one form, deleted. Every
// change goes through a registry command and the tab then shows the list that command returned;
// nothing is polled. Tokens only travel to the back end: the list carries `hasToken`.

import { api, escapeHtml, type McpServerView, type ProjectRef } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, type Component } from '../../shared/lifetime.ts';
import {
  MCP_TRANSPORTS,
  NEW_MCP_SERVER,
  failureLine,
  formatEnvLines,
  mcpInputOf,
  mcpProbeLine,
  mcpSummaryLine,
  type StateTone,
} from './extension-rules.ts';
import { relabel } from './extension-labels.ts';
import './extension-tabs.css';

/** The registry commands the tab calls; tests pass ones built over a fake transport. */
export type McpBackend = Pick<typeof api, 'mcpList' | 'mcpUpsert' | 'mcpDelete' | 'mcpSetEnabled' | 'mcpProbe'>;

/** What the caller may replace: the commands, and the question asked before a delete. */
export interface McpTabOptions {
  backend?: McpBackend;
  confirm?: (question: string) => boolean;
}

/** Fills `host` with the MCP servers tab of `project`; it lists the servers at once. */
export function createMcpTab(host: HTMLElement, project: ProjectRef, options: McpTabOptions = {}): Component {
  const backend: McpBackend = options.backend ?? api;
  const confirm = options.confirm ?? ((question: string) => window.confirm(question));
  const bag = new DisposableBag();
  const e = (key: string): string => escapeHtml(translate(key));
  // The list from the last command that returned one; rows are drawn from it.
  let servers: McpServerView[] = [];
  let list: HTMLElement | null = null;
  let state: HTMLElement | null = null;
  let formArea: HTMLElement | null = null;

  host.innerHTML = `<div class="muted">${e('common.loading')}</div>`;
  bag.add(disposable(() => host.replaceChildren()));

  void (async () => {
    let answer: McpServerView[];
    try {
      answer = await backend.mcpList(project);
    } catch (error) {
      if (!bag.disposed) host.innerHTML = `<div class="ext-error">${escapeHtml(failureLine(error))}</div>`;
      return;
    }
    if (bag.disposed) return;
    drawFrame();
    replaceList(answer);
  })();

  function drawFrame(): void {
    host.innerHTML =
      '<div class="ext-tab mcp-tab">' +
      `<div class="ext-intro muted" data-label="mcp.intro">${e('mcp.intro')}</div>` +
      `<div class="ext-support muted">${icon('alert', 12)}<span data-label="mcp.support">${e('mcp.support')}</span></div>` +
      '<div id="mcp-list" class="mcp-list"></div>' +
      '<div class="mcp-bar">' +
      `<button type="button" id="mcp-add" class="btn btn-secondary ext-btn">${icon('plus', 13)}<span data-label="mcp.add">${e('mcp.add')}</span></button>` +
      '<span id="mcp-state" class="ext-state" data-tone="neutral" aria-live="polite"></span></div>' +
      '<div class="mcp-form-area"></div>' +
      '</div>';
    list = host.querySelector('#mcp-list');
    state = host.querySelector('#mcp-state');
    formArea = host.querySelector('.mcp-form-area');
    bag.listen(host.querySelector('#mcp-add') as HTMLElement, 'click', () => openForm(NEW_MCP_SERVER));
    bag.listen(list as HTMLElement, 'click', handleRowClick);
    bag.listen(list as HTMLElement, 'change', handleRowChange);
  }

  function setState(text: string, tone: StateTone): void {
    if (bag.disposed || !state) return;
    state.textContent = text;
    state.dataset.tone = tone;
  }

  function replaceList(next: McpServerView[]): void {
    servers = Array.isArray(next) ? next : [];
    drawList();
  }

  function drawList(): void {
    if (!list) return;
    if (servers.length === 0) {
      list.innerHTML = `<div class="muted mcp-empty">${e('mcp.empty')}</div>`;
      return;
    }
    list.innerHTML = servers.map(rowHtml).join('');
  }

  function rowHtml(server: McpServerView): string {
    const summary = escapeHtml(mcpSummaryLine(server));
    return (
      `<div class="mcp-row" data-mcp-id="${escapeHtml(String(server.id))}">` +
      `<input type="checkbox" class="mcp-on" title="${e('mcp.enabled')}"${server.enabled ? ' checked' : ''}>` +
      '<div class="mcp-row-main"><div class="mcp-row-head">' +
      `<span class="mcp-row-name">${escapeHtml(server.name)}</span>` +
      `<span class="mcp-row-transport muted">${escapeHtml(server.transport)}</span>` +
      (server.global ? `<span class="mcp-row-global muted">· ${e('mcp.badge.global')}</span>` : '') +
      (server.hasToken ? `<span class="mcp-row-lock">${icon('lock', 12)}</span>` : '') +
      `</div><div class="mcp-row-summary muted" title="${summary}">${summary}</div></div>` +
      '<div class="mcp-row-actions">' +
      `<button type="button" class="memory-icon-btn mcp-test" title="${e('mcp.test')}">${icon('refresh', 14)}</button>` +
      `<button type="button" class="memory-icon-btn mcp-edit" title="${e('mcp.edit')}">${icon('pencil', 14)}</button>` +
      `<button type="button" class="memory-icon-btn mcp-del" title="${e('common.delete')}">${icon('trash', 14)}</button>` +
      '</div></div>'
    );
  }

  function serverOf(element: HTMLElement): McpServerView | undefined {
    const id = Number(element.closest<HTMLElement>('.mcp-row')?.dataset.mcpId);
    return servers.find((server) => server.id === id);
  }

  function handleRowClick(event: MouseEvent): void {
    const element = event.target as HTMLElement;
    const server = serverOf(element);
    if (!server) return;
    if (element.closest('.mcp-test')) void probe(server);
    else if (element.closest('.mcp-edit')) openForm(server);
    else if (element.closest('.mcp-del')) void remove(server);
  }

  function handleRowChange(event: Event): void {
    const box = event.target as HTMLInputElement;
    const server = box.classList.contains('mcp-on') ? serverOf(box) : undefined;
    if (server) void setEnabled(server, box.checked);
  }

  async function setEnabled(server: McpServerView, enabled: boolean): Promise<void> {
    try {
      const next = await backend.mcpSetEnabled(project, server.id, enabled);
      if (bag.disposed) return;
      replaceList(next);
      setState(translate('common.saved'), 'neutral');
    } catch (error) {
      // The box keeps what the user gave it; the next drawing shows the stored state.
      setState(failureLine(error), 'warning');
    }
  }

  async function probe(server: McpServerView): Promise<void> {
    setState(translate('mcp.testing'), 'neutral');
    try {
      const result = await backend.mcpProbe(project, server.id);
      const line = mcpProbeLine(server.name, result);
      setState(line.text, line.tone);
    } catch (error) {
      setState(failureLine(error), 'warning');
    }
  }

  async function remove(server: McpServerView): Promise<void> {
    if (!confirm(translate('mcp.confirmDelete', { name: server.name }))) return;
    try {
      const next = await backend.mcpDelete(project, server.id);
      if (bag.disposed) return;
      formArea?.replaceChildren();
      replaceList(next);
    } catch (error) {
      setState(failureLine(error), 'warning');
    }
  }

  function openForm(server: Readonly<McpServerView>): void {
    if (!formArea) return;
    // The copy the form was opened on: later list changes do not reach it.
    const edited = { id: server.id, enabled: server.enabled };
    const option = (value: string, label: string, selected: boolean, labelKey?: string): string =>
      `<option value="${escapeHtml(value)}"${labelKey ? ` data-label="${labelKey}"` : ''}${selected ? ' selected' : ''}>${escapeHtml(label)}</option>`;
    formArea.innerHTML =
      '<div class="mcp-form">' +
      '<div class="mcp-form-row">' +
      field('mcp-f-name', 'mcp.name', `<input type="text" id="mcp-f-name" class="field-input" spellcheck="false" placeholder="${e('mcp.namePh')}" data-placeholder="mcp.namePh">`) +
      field('mcp-f-transport', 'mcp.transport', `<select id="mcp-f-transport" class="field-input">${MCP_TRANSPORTS.map((transport) => option(transport, transport, transport === server.transport)).join('')}</select>`) +
      field(
        'mcp-f-scope',
        'mcp.scope',
        `<select id="mcp-f-scope" class="field-input">` +
          option('project', translate('mcp.scope.project'), !server.global, 'mcp.scope.project') +
          option('global', translate('mcp.scope.global'), server.global, 'mcp.scope.global') +
          '</select>',
      ) +
      '</div>' +
      '<div id="mcp-f-stdio" class="mcp-form-section">' +
      field('mcp-f-command', 'mcp.command', `<input type="text" id="mcp-f-command" class="field-input" spellcheck="false" placeholder="${e('mcp.commandPh')}" data-placeholder="mcp.commandPh">`) +
      field('mcp-f-args', 'mcp.args', `<textarea id="mcp-f-args" class="field-input field-textarea" rows="3" spellcheck="false" placeholder="${e('mcp.argsPh')}" data-placeholder="mcp.argsPh"></textarea>`) +
      '</div>' +
      '<div id="mcp-f-net" class="mcp-form-section">' +
      field('mcp-f-url', 'mcp.url', `<input type="text" id="mcp-f-url" class="field-input" spellcheck="false" placeholder="${e('mcp.urlPh')}" data-placeholder="mcp.urlPh">`) +
      field(
        'mcp-f-token',
        'mcp.token',
        `<input type="password" id="mcp-f-token" class="field-input" autocomplete="off" placeholder="${e(server.hasToken ? 'mcp.tokenSet' : 'mcp.tokenPh')}" data-placeholder="${server.hasToken ? 'mcp.tokenSet' : 'mcp.tokenPh'}">`,
      ) +
      '</div>' +
      field('mcp-f-env', 'mcp.env', `<textarea id="mcp-f-env" class="field-input field-textarea" rows="3" spellcheck="false" placeholder="${e('mcp.envPh')}" data-placeholder="mcp.envPh"></textarea>`) +
      '<div class="mcp-form-actions">' +
      `<button type="button" id="mcp-f-save" class="btn btn-primary ext-btn">${icon('save', 13)}<span data-label="common.save">${e('common.save')}</span></button>` +
      `<button type="button" id="mcp-f-cancel" class="btn btn-secondary ext-btn">${icon('x', 13)}<span data-label="common.cancel">${e('common.cancel')}</span></button>` +
      '</div></div>';
    const form = formArea.firstElementChild as HTMLElement;
    const input = <T extends HTMLElement>(id: string): T => form.querySelector(`#${id}`) as T;
    // Texts go in as values, never as markup.
    input<HTMLInputElement>('mcp-f-name').value = server.name;
    input<HTMLInputElement>('mcp-f-command').value = server.command;
    input<HTMLTextAreaElement>('mcp-f-args').value = server.args.join('\n');
    input<HTMLInputElement>('mcp-f-url').value = server.url;
    input<HTMLTextAreaElement>('mcp-f-env').value = formatEnvLines(server.env);
    const transport = input<HTMLSelectElement>('mcp-f-transport');
    const showSections = (): void => {
      const stdio = transport.value === 'stdio';
      input('mcp-f-stdio').hidden = !stdio;
      input('mcp-f-net').hidden = stdio;
    };
    showSections();
    // The form opens below the list, often under the fold of the modal.
    form.scrollIntoView?.({ block: 'nearest' });
    // The form's listeners go with its elements: the next form or a cancel replaces them.
    transport.addEventListener('change', showSections);
    input('mcp-f-cancel').addEventListener('click', () => formArea?.replaceChildren());
    const save = input<HTMLButtonElement>('mcp-f-save');
    save.addEventListener('click', () => {
      if (save.disabled) return;
      void submit(form, save, edited);
    });
  }

  async function submit(form: HTMLElement, save: HTMLButtonElement, edited: Pick<McpServerView, 'id' | 'enabled'>): Promise<void> {
    const value = (id: string): string => (form.querySelector(`#${id}`) as HTMLInputElement).value;
    save.disabled = true;
    const input = mcpInputOf(edited, {
      name: value('mcp-f-name'),
      transport: value('mcp-f-transport'),
      scope: value('mcp-f-scope'),
      command: value('mcp-f-command'),
      args: value('mcp-f-args'),
      url: value('mcp-f-url'),
      token: value('mcp-f-token'),
      env: value('mcp-f-env'),
    });
    try {
      const next = await backend.mcpUpsert(project, input);
      if (bag.disposed) return;
      // Only the form that was saved goes away; another one opened meanwhile stays.
      if (formArea?.firstElementChild === form) formArea.replaceChildren();
      replaceList(next);
      setState(translate('common.saved'), 'neutral');
    } catch (error) {
      setState(failureLine(error), 'warning');
      save.disabled = false;
    }
  }

  return {
    rerenderLabels: () => {
      if (bag.disposed) return;
      relabel(host);
      drawList();
    },
    dispose: () => bag.dispose(),
  };
}

/** A labelled field of the form. */
function field(id: string, labelKey: string, control: string): string {
  return (
    `<label class="mcp-field" for="${id}"><span class="field-label" data-label="${labelKey}">${escapeHtml(translate(labelKey))}</span>` +
    `${control}</label>`
  );
}
