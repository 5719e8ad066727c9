import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createLoopbackTransport,
  EventHub,
  RETRY_FIRST_MS,
  selectTransport,
  type FetchLike,
  type WindowMessageHandler,
} from './transport.ts';

type Answer = { status?: number; body?: unknown } | Error | 'hang';

// A fetch that answers from a script, one entry per request, and records each request.
function scriptedFetch(script: Answer[]) {
  const requests: { url: string; init?: RequestInit }[] = [];
  const fetch = vi.fn<FetchLike>((url, init) => {
    requests.push({ url, init });
    const answer = script.shift() ?? 'hang';
    if (answer === 'hang') {
      return new Promise((_resolve, reject) => {
        init?.signal?.addEventListener('abort', () => reject(new Error('aborted')));
      });
    }
    if (answer instanceof Error) return Promise.reject(answer);
    const status = answer.status ?? 200;
    return Promise.resolve({
      ok: status >= 200 && status < 300,
      status,
      json: async () => {
        if (answer.body === undefined) throw new SyntaxError('no JSON');
        return answer.body;
      },
    } as Response);
  });
  return { fetch, requests };
}

describe('EventHub', () => {
  it('reports a throwing listener and still runs the others', () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const hub = new EventHub();
    const after = vi.fn();
    hub.listen('pty:exit', () => {
      throw new Error('bad listener');
    });
    hub.listen('pty:exit', after);
    hub.emit('pty:exit', { id: 's1' });
    expect(after).toHaveBeenCalledWith({ id: 's1' });
    expect(logged).toHaveBeenCalledTimes(1);
    expect(String(logged.mock.calls[0]![0])).toContain('[events]');
  });

  it('delivers to the listeners present when the event started', () => {
    // The list is copied first: a listener removed or added during delivery changes
    // the next event, not this one.
    const hub = new EventHub();
    const order: string[] = [];
    let stopB: () => void = () => {};
    hub.listen('x', () => {
      order.push('a');
      stopB();
      hub.listen('x', () => order.push('late'));
    });
    stopB = hub.listen('x', () => order.push('b'));
    hub.emit('x', null);
    expect(order).toEqual(['a', 'b']);
    hub.emit('x', null);
    expect(order).toEqual(['a', 'b', 'a', 'late']);
  });

  it('unlistens as a function or through dispose, once', () => {
    const hub = new EventHub();
    const stopA = hub.listen('x', () => {});
    const stopB = hub.listen('x', () => {});
    expect(hub.count('x')).toBe(2);
    stopA();
    stopA();
    stopB.dispose();
    expect(hub.count()).toBe(0);
  });
});

describe('window transport', () => {
  let postMessage: ReturnType<typeof vi.fn<WindowMessageHandler['postMessage']>>;

  beforeEach(() => {
    postMessage = vi.fn<WindowMessageHandler['postMessage']>();
    window.webkit = { messageHandlers: { tbk: { postMessage } } };
  });
  afterEach(() => {
    delete window.webkit;
  });

  it('is chosen when the window bridge exists, and posts {cmd, args}', async () => {
    postMessage.mockResolvedValue({ ok: true, value: '0.4.1' });
    const transport = selectTransport(window);
    await expect(transport.call('app_version', {})).resolves.toBe('0.4.1');
    expect(postMessage).toHaveBeenCalledWith({ cmd: 'app_version', args: {} });
  });

  it.each([
    ['an error reply', () => Promise.resolve({ ok: false, error: 'Command nope not found' }), 'Command nope not found'],
    ['a failed post', () => Promise.reject(new Error('bridge gone')), 'bridge gone'],
  ])('rejects with the error text on %s', async (_name, reply, text) => {
    postMessage.mockImplementation(reply);
    await expect(selectTransport(window).call('nope', {})).rejects.toBe(text);
  });

  it('receives events through window.__TBK__.dispatchEvent', () => {
    const transport = selectTransport(window);
    const listener = vi.fn();
    const stop = transport.listen('pty:data', listener);
    window.__TBK__!.dispatchEvent('pty:data', { id: 's1', data: 'hi' });
    window.__TBK__!.dispatchEvent('pty:exit', { id: 's1' });
    stop();
    window.__TBK__!.dispatchEvent('pty:data', { id: 's1', data: 'late' });
    expect(listener).toHaveBeenCalledExactlyOnceWith({ id: 's1', data: 'hi' });
  });

  it.each([
    [{ directory: true, multiple: false, title: 'Open' }, 'C:\\work', { directory: true, multiple: false, title: 'Open' }, 'C:\\work'],
    [{ multiple: true }, ['a', 'b'], { directory: false, multiple: true }, ['a', 'b']],
    [{}, null, { directory: false, multiple: false }, null],
  ])('opens the native picker through dialog_open %#', async (options, chosen, args, result) => {
    postMessage.mockResolvedValue({ ok: true, value: chosen });
    await expect(selectTransport(window).openFileDialog(options)).resolves.toEqual(result);
    expect(postMessage).toHaveBeenCalledWith({ cmd: 'dialog_open', args });
  });
});

describe('loopback transport', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('is chosen without the window bridge', async () => {
    expect(window.webkit).toBeUndefined();
    const { fetch } = scriptedFetch([{ body: { ok: true, value: 'x' } }]);
    vi.stubGlobal('fetch', fetch);
    try {
      await expect(selectTransport(window).call('app_version', {})).resolves.toBe('x');
      expect(fetch.mock.calls[0]![0]).toBe('/invoke');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('posts {cmd, args} as JSON to /invoke and unwraps the reply', async () => {
    const { fetch, requests } = scriptedFetch([{ body: { ok: true, value: [1, 2] } }, { body: { ok: true } }]);
    const transport = createLoopbackTransport({ fetch });
    await expect(transport.call('read_dir', { path: 'C:\\', target: { kind: 'local' } })).resolves.toEqual([1, 2]);
    await expect(transport.call('pty_kill_all', {})).resolves.toBeNull();
    expect(requests[0]!.url).toBe('/invoke');
    expect(requests[0]!.init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' } });
    expect(JSON.parse(String(requests[0]!.init!.body))).toEqual({
      cmd: 'read_dir',
      args: { path: 'C:\\', target: { kind: 'local' } },
    });
  });

  it.each<[string, Answer, string]>([
    ['an error reply', { body: { ok: false, error: 'invalid args path read_dir: missing' } }, 'invalid args path read_dir: missing'],
    ['a refused request without JSON', { status: 403 }, 'HTTP 403'],
    ['a network failure', new TypeError('Failed to fetch'), 'Failed to fetch'],
  ])('rejects with the error text on %s', async (_name, answer, text) => {
    const { fetch } = scriptedFetch([answer]);
    await expect(createLoopbackTransport({ fetch }).call('read_dir', {})).rejects.toBe(text);
  });

  it('has no native picker', async () => {
    const { fetch } = scriptedFetch([]);
    await expect(createLoopbackTransport({ fetch }).openFileDialog({ directory: true })).resolves.toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it('polls events from the first subscription on, following `next`', async () => {
    vi.useFakeTimers();
    const { fetch, requests } = scriptedFetch([
      {
        body: {
          events: [
            { seq: 7, name: 'fs:changed', payload: { path: 'a' } },
            { seq: 8, name: 'mc:queue', payload: { items: [] } },
          ],
          next: 8,
          missed: false,
        },
      },
      { body: { events: [{ seq: 9, name: 'fs:changed', payload: { path: 'b' } }], next: 9, missed: false } },
      'hang',
    ]);
    const transport = createLoopbackTransport({ fetch });
    expect(fetch).not.toHaveBeenCalled();

    const changes = vi.fn();
    const queue = vi.fn();
    transport.listen('fs:changed', changes);
    transport.listen('mc:queue', queue);
    await vi.advanceTimersByTimeAsync(0);

    expect(requests.map((r) => r.url)).toEqual([
      '/events?after=0&wait=25000',
      '/events?after=8&wait=25000',
      '/events?after=9&wait=25000',
    ]);
    expect(changes.mock.calls).toEqual([[{ path: 'a' }], [{ path: 'b' }]]);
    expect(queue).toHaveBeenCalledExactlyOnceWith({ items: [] });
    transport.dispose();
  });

  it('retries after a back-off on failure and keeps its place', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { fetch, requests } = scriptedFetch([
      { body: { events: [], next: 4, missed: false } },
      new TypeError('Failed to fetch'),
      { status: 502 },
      { body: { events: [{ seq: 5, name: 'agent:gone', payload: 's1' }], next: 5, missed: false } },
      'hang',
    ]);
    const transport = createLoopbackTransport({ fetch });
    const gone = vi.fn();
    transport.listen('agent:gone', gone);
    await vi.advanceTimersByTimeAsync(0);
    expect(requests).toHaveLength(2);

    await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS - 1);
    expect(requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(3);

    // The back-off doubles after a second failure.
    await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS * 2 - 1);
    expect(requests).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests.map((r) => r.url)).toEqual([
      '/events?after=0&wait=25000',
      '/events?after=4&wait=25000',
      '/events?after=4&wait=25000',
      '/events?after=4&wait=25000',
      '/events?after=5&wait=25000',
    ]);
    expect(gone).toHaveBeenCalledExactlyOnceWith('s1');
    transport.dispose();
  });

  it('stops polling when disposed, even during a back-off', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { fetch, requests } = scriptedFetch([new TypeError('down')]);
    const transport = createLoopbackTransport({ fetch });
    transport.listen('x', () => {});
    await vi.advanceTimersByTimeAsync(0);
    transport.dispose();
    await vi.advanceTimersByTimeAsync(60000);
    expect(requests).toHaveLength(1);
  });

  it('aborts the open poll when disposed', async () => {
    const { fetch, requests } = scriptedFetch(['hang']);
    const transport = createLoopbackTransport({ fetch });
    transport.listen('x', () => {});
    await Promise.resolve();
    const signal = requests[0]!.init!.signal!;
    expect(signal.aborted).toBe(false);
    transport.dispose();
    expect(signal.aborted).toBe(true);
  });

  it('warns when the server dropped events', async () => {
    vi.useFakeTimers();
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { fetch } = scriptedFetch([{ body: { events: [], next: 40, missed: true } }, 'hang']);
    const transport = createLoopbackTransport({ fetch });
    transport.listen('x', () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(warned).toHaveBeenCalledTimes(1);
    transport.dispose();
  });
});
