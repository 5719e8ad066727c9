// Commands the terminal widget and the clipboard code call directly rather than through
// `api`: the terminal sessions and the clipboard. Typed here so every caller sends the
// same argument names.

import { createPageBridge, invoke as pageInvoke, localTarget, type Target } from './api.ts';

type Invoke = ReturnType<typeof createPageBridge>['invoke'];

/** Options of an agent session start. */
export interface PtyStartArgs {
  id: string;
  cwd: string;
  provider: string;
  sessionUuid?: string | null;
  resume?: boolean;
  target?: Target;
  cols: number;
  rows: number;
  settingsOverride?: Record<string, unknown> | null;
}

/** Builds the direct calls over one `invoke`; the page uses `directCalls`. */
export function createDirectCalls(invoke: Invoke) {
  return {
    /** Starts an agent session in a new pseudo console. */
    ptyStart: (args: PtyStartArgs) =>
      invoke<null>('pty_start', {
        id: args.id,
        cwd: args.cwd,
        provider: args.provider,
        sessionUuid: args.sessionUuid ?? null,
        resume: args.resume ?? false,
        target: args.target ?? localTarget,
        cols: args.cols,
        rows: args.rows,
        settingsOverride: args.settingsOverride ?? null,
      }),
    /** Starts a plain shell in the project folder. */
    shellStart: (id: string, cwd: string, cols: number, rows: number, target: Target = localTarget) =>
      invoke<null>('shell_start', { id, cwd, target, cols, rows }),
    /** Types `data` into the session. */
    ptyWrite: (id: string, data: string) => invoke<null>('pty_write', { id, data }),
    /** Resizes the session's console. */
    ptyResize: (id: string, cols: number, rows: number) => invoke<null>('pty_resize', { id, cols, rows }),
    /** Ends the session. */
    ptyKill: (id: string) => invoke<null>('pty_kill', { id }),
    /** The clipboard's plain text; rejects when it holds none. */
    clipboardGetText: () => invoke<string>('clipboard_get_text'),
    /** Saves the clipboard image as a capture: its path, or null without an image. */
    clipboardSaveImage: () => invoke<string | null>('clipboard_save_image'),
    /** Puts plain text on the clipboard. */
    clipboardSetText: (text: string) => invoke<null>('clipboard_set_text', { text }),
  };
}

/** The page's direct calls. */
export const directCalls = createDirectCalls(pageInvoke);
