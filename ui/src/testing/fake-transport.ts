// A transport for tests: records every command, answers from a table, and counts
// listeners so a test can prove a component left none behind.

import { EventHub, type Transport } from '../shared/transport.ts';

/** One recorded command call. */
export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** A recording transport; `answer` decides each command's result (a rejection for a throw). */
export function createFakeTransport(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: RecordedCall[] = [];
  const hub = new EventHub();
  const transport: Transport = {
    async call(cmd, args) {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    listen: (name, handler) => hub.listen(name, handler),
    openFileDialog: async () => null,
    dispose: () => {},
  };
  return { transport, calls, hub };
}
