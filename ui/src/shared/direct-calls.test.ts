import { describe, expect, it } from 'vitest';
import { createFakeTransport } from '../testing/fake-transport.ts';
import { createPageBridge } from './api.ts';
import { createDirectCalls } from './direct-calls.ts';

type Calls = ReturnType<typeof createDirectCalls>;

describe('direct calls', () => {
  it.each<[string, (calls: Calls) => Promise<unknown>, string, Record<string, unknown>]>([
    [
      'agent start with defaults',
      (calls) => calls.ptyStart({ id: 'a1', cwd: 'C:\\p', provider: 'claude', cols: 120, rows: 30 }),
      'pty_start',
      {
        id: 'a1',
        cwd: 'C:\\p',
        provider: 'claude',
        sessionUuid: null,
        resume: false,
        target: { kind: 'local' },
        cols: 120,
        rows: 30,
        settingsOverride: null,
      },
    ],
    [
      'agent resume in WSL',
      (calls) =>
        calls.ptyStart({
          id: 'a2',
          cwd: '/home/p',
          provider: 'codex',
          sessionUuid: 'u-1',
          resume: true,
          target: { kind: 'wsl', distro: 'Ubuntu' },
          cols: 80,
          rows: 24,
          settingsOverride: { model: 'opus' },
        }),
      'pty_start',
      {
        id: 'a2',
        cwd: '/home/p',
        provider: 'codex',
        sessionUuid: 'u-1',
        resume: true,
        target: { kind: 'wsl', distro: 'Ubuntu' },
        cols: 80,
        rows: 24,
        settingsOverride: { model: 'opus' },
      },
    ],
    [
      'shell start',
      (calls) => calls.shellStart('t1', 'C:\\p', 100, 20),
      'shell_start',
      { id: 't1', cwd: 'C:\\p', target: { kind: 'local' }, cols: 100, rows: 20 },
    ],
    ['write', (calls) => calls.ptyWrite('t1', 'dir\r'), 'pty_write', { id: 't1', data: 'dir\r' }],
    ['resize', (calls) => calls.ptyResize('t1', 90, 25), 'pty_resize', { id: 't1', cols: 90, rows: 25 }],
    ['kill', (calls) => calls.ptyKill('t1'), 'pty_kill', { id: 't1' }],
    ['clipboard text', (calls) => calls.clipboardGetText(), 'clipboard_get_text', {}],
    ['clipboard image', (calls) => calls.clipboardSaveImage(), 'clipboard_save_image', {}],
    ['clipboard set', (calls) => calls.clipboardSetText('x'), 'clipboard_set_text', { text: 'x' }],
  ])('%s', async (_name, run, cmd, args) => {
    const { transport, calls } = createFakeTransport();
    await run(createDirectCalls(createPageBridge(transport).invoke));
    expect(calls).toEqual([{ cmd, args }]);
  });
});
