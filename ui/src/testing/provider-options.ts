// The option descriptions of the seven coding agents as `provider_specs` answers them, for
// tests of the forms and of the dictionaries' coverage.

import type { ProviderSpec, SpecField, SpecOption } from '../shared/option-forms.ts';

function base(provider: string, key: string, kind: string): SpecField {
  return {
    key,
    label: `spec.${provider}.${key}.label`,
    help: `spec.${provider}.${key}.help`,
    kind,
    dangerous: false,
    flag: '',
    valuePrefix: '',
    emit: 'space',
    placeholder: '',
    options: [],
    onArgs: [],
    onEnv: null,
  };
}

function text(provider: string, key: string, flag: string, placeholder = `spec.${provider}.${key}.ph`): SpecField {
  return { ...base(provider, key, 'text'), flag, placeholder };
}

function choices(provider: string, key: string, values: string[], dangerous: string[] = [], labelled = true): SpecOption[] {
  return values.map((value) => ({
    value,
    label: labelled ? `spec.${provider}.${key}.opt.${value}` : value,
    dangerous: dangerous.includes(value),
  }));
}

function enumField(provider: string, key: string, flag: string, options: SpecOption[]): SpecField {
  return { ...base(provider, key, 'enum'), flag, options, dangerous: options.some((option) => option.dangerous) };
}

function list(provider: string, key: string, flag: string, emit: string, placeholder = `spec.${provider}.${key}.ph`): SpecField {
  return { ...base(provider, key, 'list'), flag, emit, placeholder };
}

function toggle(provider: string, key: string, arg: string, dangerous = false): SpecField {
  return { ...base(provider, key, 'toggle'), onArgs: [arg], dangerous };
}

function common(): SpecField[] {
  return [
    { ...base('common', 'extraArgs', 'args') },
    { ...base('common', 'env', 'keyval') },
  ];
}

const ADD_DIR_PH = 'spec.common.addDir.ph';

export const PROVIDER_SPECS: ProviderSpec[] = [
  {
    provider: 'claude',
    label: 'Claude',
    fields: [
      text('claude', 'model', '--model'),
      enumField('claude', 'effort', '--effort', choices('claude', 'effort', ['low', 'medium', 'high', 'xhigh', 'max'], [], false)),
      enumField(
        'claude',
        'permissionMode',
        '--permission-mode',
        choices('claude', 'permissionMode', ['default', 'plan', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'], [
          'acceptEdits',
          'auto',
          'bypassPermissions',
        ]),
      ),
      toggle('claude', 'dangerous', '--dangerously-skip-permissions', true),
      list('claude', 'addDir', '--add-dir', 'repeat', ADD_DIR_PH),
      list('claude', 'allowedTools', '--allowedTools', 'comma'),
      list('claude', 'disallowedTools', '--disallowedTools', 'comma'),
      list('claude', 'mcpConfig', '--mcp-config', 'repeat'),
      text('claude', 'appendSystemPrompt', '--append-system-prompt'),
      toggle('claude', 'ide', '--ide'),
      toggle('claude', 'verbose', '--verbose'),
      ...common(),
    ],
  },
  {
    provider: 'codex',
    label: 'Codex',
    fields: [
      text('codex', 'model', '--model'),
      {
        ...enumField('codex', 'effort', '--config', choices('codex', 'effort', ['minimal', 'low', 'medium', 'high', 'xhigh'], [], false)),
        valuePrefix: 'model_reasoning_effort=',
      },
      enumField('codex', 'askForApproval', '--ask-for-approval', choices('codex', 'askForApproval', ['untrusted', 'on-request', 'never'], ['never'])),
      enumField('codex', 'sandbox', '--sandbox', choices('codex', 'sandbox', ['read-only', 'workspace-write', 'danger-full-access'], ['danger-full-access'])),
      toggle('codex', 'fullAuto', '--full-auto'),
      toggle('codex', 'dangerous', '--dangerously-bypass-approvals-and-sandbox', true),
      toggle('codex', 'search', '--search'),
      text('codex', 'profile', '--profile'),
      toggle('codex', 'oss', '--oss'),
      list('codex', 'addDir', '--add-dir', 'repeat', ADD_DIR_PH),
      list('codex', 'config', '--config', 'repeat'),
      ...common(),
    ],
  },
  {
    provider: 'opencode',
    label: 'OpenCode',
    fields: [
      text('opencode', 'model', '--model'),
      text('opencode', 'agent', '--agent'),
      text('opencode', 'port', '--port'),
      { ...base('opencode', 'dangerous', 'toggle'), dangerous: true, onEnv: ['OPENCODE_PERMISSION', '{"*":"allow"}'] },
      ...common(),
    ],
  },
  {
    provider: 'antigravity',
    label: 'Antigravity',
    fields: [
      text('antigravity', 'model', '--model'),
      enumField('antigravity', 'effort', '--effort', choices('antigravity', 'effort', ['low', 'medium', 'high'], [], false)),
      enumField('antigravity', 'mode', '--mode', choices('antigravity', 'mode', ['plan', 'accept-edits'], ['accept-edits'])),
      toggle('antigravity', 'dangerous', '--dangerously-skip-permissions', true),
      toggle('antigravity', 'sandbox', '--sandbox'),
      text('antigravity', 'agent', '--agent'),
      list('antigravity', 'addDir', '--add-dir', 'repeat', ADD_DIR_PH),
      text('antigravity', 'project', '--project'),
      toggle('antigravity', 'newProject', '--new-project'),
      text('antigravity', 'logFile', '--log-file'),
      ...common(),
    ],
  },
  {
    provider: 'vibe',
    label: 'Vibe',
    fields: [
      text('vibe', 'model', '--model'),
      enumField(
        'vibe',
        'agent',
        '--agent',
        choices('vibe', 'agent', ['default', 'plan', 'accept-edits', 'auto-approve'], ['accept-edits', 'auto-approve']),
      ),
      list('vibe', 'addDir', '--add-dir', 'repeat', ADD_DIR_PH),
      text('vibe', 'config', '--config'),
      ...common(),
    ],
  },
  {
    provider: 'kimi',
    label: 'Kimi Code',
    fields: [
      text('kimi', 'model', '--model'),
      toggle('kimi', 'plan', '--plan'),
      toggle('kimi', 'auto', '--auto', true),
      toggle('kimi', 'yolo', '--yolo', true),
      list('kimi', 'skillsDir', '--skills-dir', 'repeat'),
      ...common(),
    ],
  },
  { provider: 'cursor', label: 'Cursor Agent', fields: common() },
];

/** The option table of `provider`; throws for an id the table lacks, so a typo fails the test. */
export function specOf(provider: string): ProviderSpec {
  const spec = PROVIDER_SPECS.find((candidate) => candidate.provider === provider);
  if (!spec) throw new Error(`no spec for ${provider}`);
  return spec;
}
