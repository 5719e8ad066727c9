import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import type { TerminalPanel, TerminalPanelOptions } from './terminal-panel.ts';
import { TERM_COLLAPSED_KEY, createWorkspaceView } from './workspace-view.ts';

function setup() {
  const log: string[] = [];
  let tabs = 0;
  let onHide: (() => void) | undefined;
  const host = document.body.appendChild(document.createElement('div'));
  const view = createWorkspaceView(host, '/work/app', { kind: 'local' }, { onHome: () => log.push('home') }, {
    watchWorkspace: async () => null,
    createTerminalPanel: (_host: HTMLElement, path: string, _target, options: TerminalPanelOptions = {}): TerminalPanel => {
      onHide = options.onHide;
      log.push(`panel ${path}`);
      return {
        newTerminal: () => log.push(`new ${++tabs}`),
        count: () => tabs,
        fit: () => log.push('fit'),
        rerenderLabels: () => {},
        dispose: () => log.push('dispose panel'),
      };
    },
  });
  const section = host.querySelector('#terminal-panel') as HTMLElement;
  const toggle = host.querySelector('#toggle-term') as HTMLElement;
  const state = () => `${section.classList.contains('collapsed') ? 'hidden' : 'shown'} ${toggle.classList.contains('on') ? 'on' : 'off'}`;
  return { host, view, log, state, toggle, hide: () => onHide!() };
}

afterEach(() => {
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('terminal panel in the project page', () => {
  it('starts hidden even when it was shown last time; the toggle shows it and opens a first tab only once', () => {
    localStorage.setItem(TERM_COLLAPSED_KEY, '0');
    const t = setup();
    expect(t.state()).toBe('hidden off');
    t.toggle.click();
    expect([t.state(), localStorage.getItem(TERM_COLLAPSED_KEY)]).toEqual(['shown on', '0']);
    t.toggle.click();
    expect([t.state(), localStorage.getItem(TERM_COLLAPSED_KEY)]).toEqual(['hidden off', '1']);
    t.view.toggleTerminal();
    expect(t.log).toEqual(['panel /work/app', 'fit', 'new 1', 'fit']);
  });

  it('newTerminal shows the panel and opens another tab; the panel hide button hides it without ending shells', () => {
    const t = setup();
    t.view.newTerminal();
    t.view.newTerminal();
    t.hide();
    expect(t.state()).toBe('hidden off');
    expect(t.log).toEqual(['panel /work/app', 'fit', 'new 1', 'fit', 'new 2']);
  });

  it('dispose ends the panel and leaves nothing behind', () => {
    const globals = trackGlobalListeners();
    const t = setup();
    t.view.dispose();
    expect(t.log).toContain('dispose panel');
    expectLeftNothing(t.host, globals);
  });
});
