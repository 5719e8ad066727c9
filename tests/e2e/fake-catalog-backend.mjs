// A stand-in for the product's backend service on 127.0.0.1 that serves a skills catalog: list
// pages, entries in full, and signed releases (an envelope and a ZIP archive) made at test time
// with an Ed25519 key of the test's own, whose public half is the trust-key text the back end is
// given. It records every request and can be switched off (every answer a 503) to play a service
// that is down.
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { createServer } from 'node:http';
import { crc32 } from 'node:zlib';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

/** The JSON text of `value` with the members of every object sorted by key and no white space
 *  (the texts here hold no numbers with fractions, whose forms could differ). */
export function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

/** A ZIP archive of stored (uncompressed) files with UTF-8 names and Unix modes. */
export function makeZip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, content, mode = 0o100644 } of files) {
    const nameBytes = Buffer.from(name, 'utf8');
    const data = Buffer.from(content);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(0, 8);
    local.writeUInt16LE(0, 10);
    local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(0, 10);
    central.writeUInt16LE(0, 12);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(((mode & 0xffff) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

/** A signing key made for one test run, and the trust-key text that names its public half. */
export function makeSigningKey(keyId = 'e2e-release-key-00000001') {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const record = publicKey.export({ type: 'spki', format: 'der' }).toString('base64');
  return { keyId, privateKey, trustText: JSON.stringify({ [keyId]: record }) };
}

/** A release of `slug` for one installation flavour, signed by `key`: {envelope, archive}. */
export function makeRelease(key, { slug, version, provider, files, recipe }) {
  const archive = makeZip(files);
  const listed = files.map(({ name, content, mode = 0o100644 }) => ({
    path: name,
    sha256: sha256(Buffer.from(content)),
    size: Buffer.byteLength(content),
    executable: (mode & 0o100) !== 0,
  }));
  const manifest = {
    schemaVersion: 1,
    agent: slug,
    version,
    provider,
    skillName: slug,
    minimumTbkVersion: '4.0.0',
    archive: {
      sha256: sha256(archive),
      size: archive.length,
      fileCount: listed.length,
      expandedSize: listed.reduce((sum, file) => sum + file.size, 0),
    },
    files: listed,
    recipeSha256: sha256(canonicalJson(recipe)),
    publishedAt: '2026-05-01T10:00:00Z',
  };
  const manifestSha256 = sha256(canonicalJson(manifest));
  const signingText = ['TBK-CATALOG-V1', slug, version, provider, manifestSha256, manifest.archive.sha256, String(archive.length)]
    .map((line) => `${line}\n`)
    .join('');
  const signature = sign(null, Buffer.from(signingText, 'utf8'), key.privateKey).toString('base64');
  return {
    envelope: {
      manifest: { ...manifest, signature: { algorithm: 'Ed25519', keyId: key.keyId, value: signature } },
      recipe,
      artifact: { manifestSha256 },
    },
    archive,
  };
}

/** Starts the stand-in. `catalog` = {entries: [detail...], releases: {"slug/version/provider": release}}.
 *  Resolves with {url (the base address with /v1), requests, setDown(bool), stop()}. */
export async function startCatalogBackend(catalog) {
  const requests = [];
  let down = false;
  const json = (response, status, body) => {
    response.writeHead(status, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify(body));
  };
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    requests.push({ method: request.method, path: url.pathname, query: Object.fromEntries(url.searchParams) });
    request.resume();
    if (down) return json(response, 503, { message: 'down for maintenance' });
    const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
    if (parts[0] !== 'v1' || parts[1] !== 'catalog' || parts[2] !== 'agents') return json(response, 404, { message: 'no such path' });
    if (parts.length === 3) {
      const query = (url.searchParams.get('query') ?? '').toLowerCase();
      const category = url.searchParams.get('category') ?? '';
      const items = catalog.entries
        .filter((entry) => !query || `${entry.title} ${entry.summary}`.toLowerCase().includes(query))
        .filter((entry) => !category || entry.categories.includes(category))
        .map(({ description, capabilities, releases, ...card }) => card);
      return json(response, 200, { items, nextCursor: null });
    }
    const entry = catalog.entries.find((candidate) => candidate.slug === parts[3]);
    if (!entry) return json(response, 404, { message: 'unknown agent' });
    if (parts.length === 4) return json(response, 200, entry);
    const release = catalog.releases[`${parts[3]}/${parts[5]}/${url.searchParams.get('provider')}`];
    if (parts[4] !== 'releases' || !release) return json(response, 404, { message: 'unknown release' });
    if (parts[6] === 'manifest') return json(response, 200, release.envelope);
    if (parts[6] === 'download') {
      response.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': release.archive.length });
      return response.end(release.archive);
    }
    return json(response, 404, { message: 'no such path' });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    setDown(value) {
      down = value;
    },
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
