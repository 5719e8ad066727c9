import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createLoopbackTransport,
  EventHub,
  RecordReader,
  RETRY_FIRST_MS,
  selectTransport,
  type FetchLike,
  type WindowMessageHandler,
} from './transport.ts';

interface StreamedEvent {
  seq: number;
  name: string;
  payload: unknown;
  /** The payload field sent as raw bytes after the event's record, as the server does. */
  bytes?: string;
}

interface Batch {
  events: StreamedEvent[];
  next: number;
  missed?: boolean;
}

/** An event stream: its batches, written in chunks of `chunk` bytes (whole by default). Then the
 *  stream stays open until aborted, unless it `ends` there or is `cut` after that many bytes. */
interface Stream {
  stream: Batch[];
  chunk?: number;
  cut?: number;
  ends?: boolean;
}

type Answer = { status?: number; body?: unknown } | Stream | Error | 'hang';

function lengthThen(bytes: Uint8Array): Uint8Array {
  const out = new Uint8Array(4 + bytes.length);
  new DataView(out.buffer).setUint32(0, bytes.length, true);
  out.set(bytes, 4);
  return out;
}

/** Batches as the server writes them: records of a 4-byte little-endian length and bytes. */
function streamBytes(batches: Batch[]): Uint8Array {
  const text = new TextEncoder();
  const parts: Uint8Array[] = [];
  for (const batch of batches) {
    const head = { next: batch.next, missed: batch.missed ?? false, count: batch.events.length };
    parts.push(lengthThen(text.encode(JSON.stringify(head))));
    for (const { bytes, ...event } of batch.events) {
      let raw = new Uint8Array(0);
      let payload = event.payload;
      if (bytes !== undefined) {
        const { [bytes]: field, ...rest } = payload as Record<string, string>;
        raw = text.encode(field);
        payload = rest;
      }
      parts.push(lengthThen(text.encode(JSON.stringify({ ...event, payload, ...(bytes !== undefined ? { bytes } : {}) }))));
      parts.push(lengthThen(raw));
    }
  }
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    all.set(part, at);
    at += part.length;
  }
  return all;
}

function readable(answer: Stream, signal: AbortSignal | null | undefined): ReadableStream<Uint8Array> {
  const bytes = streamBytes(answer.stream).subarray(0, answer.cut);
  const size = answer.chunk ?? bytes.length;
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at < bytes.length) {
        controller.enqueue(bytes.slice(at, at + size));
        at += size;
      } else if (answer.cut !== undefined) {
        controller.error(new TypeError('network error'));
      } else if (answer.ends) {
        controller.close();
      } else {
        // Open until the page lets go, as the server's stream is.
        return new Promise<void>((resolve) =>
          signal?.addEventListener('abort', () => {
            controller.error(new DOMException('aborted', 'AbortError'));
            resolve();
          }),
        );
      }
      return undefined;
    },
  });
}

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
    if ('stream' in answer) return Promise.resolve({ ok: true, status: 200, body: readable(answer, init?.signal) } as Response);
    const status = answer.status ?? 200;
    return Promise.resolve({
      ok: status >= 200 && status < 300,
      status,
      body: null,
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

describe('RecordReader', () => {
  it('gives each record whole whatever the chunks, and tells whether anything is left over', () => {
    const records = ['', 'a', 'x'.repeat(300), 'é🙂'].map((r) => new TextEncoder().encode(r));
    const stream = new Uint8Array(records.reduce((n, r) => n + 4 + r.length, 0));
    let at = 0;
    for (const record of records) {
      stream.set(lengthThen(record), at);
      at += 4 + record.length;
    }
    for (const size of [1, 2, 5, 299, stream.length]) {
      const reader = new RecordReader();
      const got: string[] = [];
      for (let from = 0; from < stream.length; from += size) {
        reader.push(stream.slice(from, from + size));
        for (let r = reader.next(); r !== null; r = reader.next()) got.push(new TextDecoder().decode(r));
      }
      expect(got, `chunks of ${size}`).toEqual(['', 'a', 'x'.repeat(300), 'é🙂']);
      expect(reader.empty).toBe(true);
    }
    // Cut inside a length, then inside a record: nothing more comes out, and something is left.
    for (const cut of [2, 4 + 4 + 1 + 4 + 10]) {
      const reader = new RecordReader();
      reader.push(stream.slice(0, cut));
      while (reader.next() !== null);
      expect(reader.empty, `cut at ${cut}`).toBe(false);
    }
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

  it('follows one event stream from the first subscription on', async () => {
    vi.useFakeTimers();
    const { fetch, requests } = scriptedFetch([
      {
        stream: [
          { events: [], next: 6 },
          {
            events: [
              { seq: 7, name: 'fs:changed', payload: { path: 'a' } },
              { seq: 8, name: 'mc:queue', payload: { items: [] } },
            ],
            next: 8,
          },
          { events: [{ seq: 9, name: 'fs:changed', payload: { path: 'b' } }], next: 9 },
        ],
      },
    ]);
    const transport = createLoopbackTransport({ fetch });
    expect(fetch).not.toHaveBeenCalled();

    const changes = vi.fn();
    const queue = vi.fn();
    transport.listen('fs:changed', changes);
    transport.listen('mc:queue', queue);
    await vi.advanceTimersByTimeAsync(0);

    expect(requests.map((r) => r.url)).toEqual(['/events?after=0']);
    expect(changes.mock.calls).toEqual([[{ path: 'a' }], [{ path: 'b' }]]);
    expect(queue).toHaveBeenCalledExactlyOnceWith({ items: [] });
    transport.dispose();
  });

  it.each([1, 3, 7, 1000])('hands terminal output over as its bytes, read in chunks of %i', async (chunk) => {
    vi.useFakeTimers();
    const output = '\x1b[1mgras\x1b[0m "é" 🙂\r\n'.repeat(3);
    const { fetch } = scriptedFetch([
      {
        stream: [
          {
            events: [
              { seq: 1, name: 'pty:data', payload: { id: 's1', data: output }, bytes: 'data' },
              { seq: 2, name: 'pty:exit', payload: 's1' },
            ],
            next: 2,
          },
          { events: [{ seq: 3, name: 'pty:data', payload: { id: 's2', data: '' }, bytes: 'data' }], next: 3 },
        ],
        chunk,
      },
    ]);
    const transport = createLoopbackTransport({ fetch });
    const seen: unknown[] = [];
    transport.listen('pty:data', (payload) => seen.push(payload));
    transport.listen('pty:exit', (payload) => seen.push(payload));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toHaveLength(3);
    const first = seen[0] as { id: string; data: Uint8Array };
    expect(first.id).toBe('s1');
    expect(first.data).toBeInstanceOf(Uint8Array);
    expect(new TextDecoder().decode(first.data)).toBe(output);
    expect(seen[1]).toBe('s1');
    expect(seen[2]).toEqual({ id: 's2', data: new Uint8Array(0) });
    transport.dispose();
  });

  it('takes up a stream broken inside an event after the last one delivered, delivering none twice', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const events = [
      { seq: 11, name: 'fs:changed', payload: { path: 'a' } },
      { seq: 12, name: 'pty:data', payload: { id: 's1', data: 'abcdef' }, bytes: 'data' },
    ];
    const whole = streamBytes([{ events, next: 12 }]).length;
    const { fetch, requests } = scriptedFetch([
      // Broken inside the terminal output: the first event is whole, the second is not.
      { stream: [{ events, next: 12 }], chunk: 5, cut: whole - 3 },
      { stream: [{ events: events.slice(1), next: 12 }] },
    ]);
    const transport = createLoopbackTransport({ fetch });
    const changes = vi.fn();
    const output = vi.fn();
    transport.listen('fs:changed', changes);
    transport.listen('pty:data', output);
    await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS);
    expect(requests.map((r) => r.url)).toEqual(['/events?after=0', '/events?after=11']);
    expect(changes).toHaveBeenCalledExactlyOnceWith({ path: 'a' });
    expect(output).toHaveBeenCalledOnce();
    expect(new TextDecoder().decode((output.mock.calls[0]![0] as { data: Uint8Array }).data)).toBe('abcdef');
    transport.dispose();
  });

  it('reconnects after a back-off when the stream fails or ends, and keeps its place', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { fetch, requests } = scriptedFetch([
      { stream: [{ events: [], next: 4 }], ends: true },
      new TypeError('Failed to fetch'),
      { status: 502 },
      { stream: [{ events: [{ seq: 5, name: 'agent:gone', payload: 's1' }], next: 5 }] },
    ]);
    const transport = createLoopbackTransport({ fetch });
    const gone = vi.fn();
    transport.listen('agent:gone', gone);
    await vi.advanceTimersByTimeAsync(0);
    expect(requests).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS - 1);
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(2);

    // The back-off doubles after each failure in a row.
    await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS * 2 - 1);
    expect(requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS * 4);
    expect(requests.map((r) => r.url)).toEqual(['/events?after=0', '/events?after=4', '/events?after=4', '/events?after=4']);
    expect(gone).toHaveBeenCalledExactlyOnceWith('s1');
    transport.dispose();
  });

  it('stops following when disposed, even during a back-off', async () => {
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

  it('aborts the open stream when disposed', async () => {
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
    const { fetch } = scriptedFetch([{ stream: [{ events: [], next: 40, missed: true }] }]);
    const transport = createLoopbackTransport({ fetch });
    transport.listen('x', () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(warned).toHaveBeenCalledTimes(1);
    transport.dispose();
  });
});
