// The memory server under the reference MCP client library: the client starts the built
// lorecask_mcp over stdio as a coding agent does, negotiates the protocol, lists the tool and
// calls it. The history it searches is stored by the server itself first (its line protocol
// ingests a Claude Code transcript from a scratch HOME).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const server = process.env.TBK_LORECASK_MCP
  ?? (process.env.TBK_TALLOWDESK
    ? path.join(path.dirname(process.env.TBK_TALLOWDESK), 'lorecask_mcp')
    : path.resolve(here, '../../build/bin/lorecask_mcp'));

/** The client library, or the reason it cannot be had (package not installed). */
async function loadClientLibrary() {
  try {
    const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
    const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
    return { Client, StdioClientTransport };
  } catch (error) {
    return { missing: `@modelcontextprotocol/sdk is not installed (${error.message}): run scripts/deps.sh` };
  }
}

/** Runs the server in its line protocol with `lines` on its input; resolves to its reply lines. */
function runLineProtocol(args, env, lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(server, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`lorecask_mcp ended with ${code}`));
      else resolve(output.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line)));
    });
    child.stdin.end(lines.map((line) => `${JSON.stringify(line)}\n`).join(''));
  });
}

test('a real MCP client lists search_history and finds the stored history', async (t) => {
  const library = await loadClientLibrary();
  if (library.missing) {
    t.skip(library.missing);
    return;
  }
  const { Client, StdioClientTransport } = library;

  const scratch = mkdtempSync(path.join(tmpdir(), 'tbk-mcp-client-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const home = path.join(scratch, 'home');
  const database = path.join(scratch, 'data', 'memory.db');
  mkdirSync(path.join(scratch, 'data'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CACHE_HOME: path.join(scratch, 'cache'),
    // No model can be fetched: searches answer from full text, as on a machine without one.
    TBK_MODEL_HUB: 'http://127.0.0.1:9',
  };
  const transcripts = path.join(home, '.claude', 'projects', '-work-shop');
  mkdirSync(transcripts, { recursive: true });
  writeFileSync(path.join(transcripts, 'session-1.jsonl'),
    `${JSON.stringify({ type: 'user', message: { role: 'user', content: 'Migrate the invoices table to integer cents' } })}\n`);
  const [ingested] = await runLineProtocol(['--db', database], env,
    [{ id: 1, method: 'ingest_project', params: { project: '/work/shop' } }]);
  assert.deepEqual(ingested, { id: 1, result: { chunks: 1, sessionsIngested: 1, transcriptsFound: 1 } });

  const transport = new StdioClientTransport({ command: server, args: ['mcp', '--db', database], env, stderr: 'pipe' });
  const client = new Client({ name: 'tbk-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());

  assert.deepEqual(client.getServerVersion(), { name: 'lorecask', version: '0.2.0' });
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), ['search_history']);
  assert.deepEqual(tools[0].inputSchema.required, ['query']);

  const found = await client.callTool({ name: 'search_history', arguments: { query: 'invoices cents', project: '/work/shop' } });
  assert.deepEqual(found.content, [{ type: 'text', text: '[userMsg] Migrate the invoices table to integer cents' }]);
  assert.equal(found.isError, undefined);

  const none = await client.callTool({ name: 'search_history', arguments: { query: 'kubernetes' } });
  assert.deepEqual(none.content, [{ type: 'text', text: "Aucun résultat dans l'historique." }]);

  // A failure reaches the client as a JSON-RPC error, not as a tool result.
  await assert.rejects(client.callTool({ name: 'search_project_memory', arguments: { query: 'x' } }),
    /outil inconnu: search_project_memory/);
  await client.ping();
});
