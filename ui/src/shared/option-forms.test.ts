import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('./api.ts')>();
  return {
    ...original,
    api: { getSettings: vi.fn(async () => ({})), saveSettings: vi.fn(async () => null) },
  };
});

import { PROVIDER_SPECS, specOf } from '../testing/provider-options.ts';
import { dictionaries, setLocale } from './i18n.ts';
import {
  bindSpecForm,
  normalizeSpecValues,
  renderSpecField,
  renderSpecForm,
  summarizeSpecValues,
  type SpecField,
  type SpecValues,
} from './option-forms.ts';

function fieldOf(provider: string, key: string): SpecField {
  const field = specOf(provider).fields.find((candidate) => candidate.key === key);
  if (!field) throw new Error(`no field ${provider}.${key}`);
  return field;
}

// The choice the markup selects, as a browser reads it (happy-dom's own reading of the
// attribute is unreliable).
function selectedValue(select: HTMLSelectElement): string {
  const marked = Array.from(select.options).filter((option) => option.hasAttribute('selected'));
  expect(marked.length).toBeLessThanOrEqual(1);
  return marked[0]?.value ?? select.options[0]!.value;
}

function mount(markup: string): HTMLElement {
  const host = document.body.appendChild(document.createElement('div'));
  host.innerHTML = markup;
  return host;
}

beforeEach(async () => {
  await setLocale('en');
});

afterEach(() => {
  document.body.innerHTML = '';
});

describe('renderSpecField', () => {
  it('draws a dangerous enum with the alert icon, the default entry and warned choices', () => {
    const host = mount(renderSpecField(fieldOf('claude', 'permissionMode'), 'plan'));
    const outer = host.firstElementChild as HTMLElement;
    expect(outer.className).toBe('field field-danger');
    expect(outer.querySelector('.field-label')!.textContent).toBe('Permission mode');
    expect(outer.querySelector('.field-head svg.ico')).not.toBeNull();
    const select = outer.querySelector('select.field-input') as HTMLSelectElement;
    expect(select.dataset.key).toBe('permissionMode');
    expect(selectedValue(select)).toBe('plan');
    expect(Array.from(select.options).map((option) => [option.value, option.textContent])).toEqual([
      ['', '— default —'],
      ['default', 'default — asks before edits/commands'],
      ['plan', 'plan — read-only, proposes without acting'],
      ['acceptEdits', 'acceptEdits — auto-approves edits ⚠'],
      ['auto', 'auto — auto-approves everything (preview) ⚠'],
      ['dontAsk', 'dontAsk — rejects anything that would ask (CI)'],
      ['bypassPermissions', 'bypassPermissions — ignores all permissions ⚠'],
    ]);
    expect(outer.querySelector('.field-help')!.textContent).toBe(
      'Starting mode. acceptEdits/auto/bypassPermissions auto-approve some or all actions.',
    );
  });

  it.each([
    ['a value that is not text', 3, ''],
    ['no value', undefined, ''],
    ['an effort level', 'xhigh', 'xhigh'],
  ])('selects the right entry of a plain enum for %s', (_name, value, selected) => {
    const host = mount(renderSpecField(fieldOf('claude', 'effort'), value));
    const outer = host.firstElementChild as HTMLElement;
    expect(outer.classList.contains('field-danger')).toBe(false);
    expect(outer.querySelector('svg')).toBeNull();
    const select = outer.querySelector('select') as HTMLSelectElement;
    expect(selectedValue(select)).toBe(selected);
    // Effort levels have no dictionary entry and show their own value.
    expect(Array.from(select.options).map((option) => option.textContent)).toEqual([
      '— default —',
      'low',
      'medium',
      'high',
      'xhigh',
      'max',
    ]);
  });

  it.each([
    ['true', true, true],
    ['the text "true"', 'true', false],
    ['false', false, false],
  ])('ticks a toggle only for the boolean true (%s)', (_name, value, ticked) => {
    const host = mount(renderSpecField(fieldOf('claude', 'dangerous'), value));
    const label = host.firstElementChild as HTMLElement;
    expect(label.tagName).toBe('LABEL');
    expect(label.className).toBe('field field-toggle field-danger');
    const box = label.querySelector('input[type="checkbox"]') as HTMLInputElement;
    expect(box.checked).toBe(ticked);
    expect(box.dataset.key).toBe('dangerous');
    expect(label.querySelector('.field-toggle-text .field-label')!.textContent).toBe('Skip all permissions (dangerous)');
    expect(label.querySelector('.field-toggle-text svg.ico')).not.toBeNull();
    expect(label.querySelector('.field-toggle-text .field-help')).not.toBeNull();
  });

  it('draws a safe toggle without the danger style or icon', () => {
    const host = mount(renderSpecField(fieldOf('claude', 'verbose'), true));
    expect((host.firstElementChild as HTMLElement).className).toBe('field field-toggle');
    expect(host.querySelector('svg')).toBeNull();
  });

  it.each([
    ['a list of texts', ['C:\\a', '/b'], 'C:\\a\n/b'],
    ['a text with line feeds', 'x\ny', 'x\ny'],
    ['a list holding a number', ['a', 2], ''],
    ['an object', { A: '1' }, ''],
  ])('shows %s in a list text area', (_name, value, shown) => {
    const host = mount(renderSpecField(fieldOf('claude', 'addDir'), value));
    const area = host.querySelector('textarea') as HTMLTextAreaElement;
    expect(area.className).toBe('field-input field-textarea');
    expect(area.getAttribute('rows')).toBe('3');
    expect(area.value).toBe(shown);
    expect(area.placeholder).toBe('one path per line');
    expect(area.getAttribute('spellcheck')).toBe('false');
    expect(area.dataset.key).toBe('addDir');
  });

  it('gives the common text areas no placeholder and a text input its text', () => {
    const env = mount(renderSpecField(fieldOf('cursor', 'env'), 'A=1'));
    expect(env.querySelector('textarea')!.hasAttribute('placeholder')).toBe(false);
    expect(env.querySelector('.field-label')!.textContent).toBe('Environment variables');

    const model = mount(renderSpecField(fieldOf('claude', 'model'), ' opus '));
    const input = model.querySelector('input') as HTMLInputElement;
    expect(input.type).toBe('text');
    expect(input.value).toBe(' opus ');
    expect(input.placeholder).toBe('e.g. opus, sonnet, claude-opus-4-8');
    expect(mount(renderSpecField(fieldOf('claude', 'model'), ['x'])).querySelector('input')!.value).toBe('');
  });

  it('escapes values and keys so stored text cannot become markup', () => {
    const field: SpecField = { ...fieldOf('claude', 'model'), key: 'a"b' };
    const host = mount(renderSpecField(field, '"><img src=x onerror=alert(1)>'));
    expect(host.querySelector('img')).toBeNull();
    const input = host.querySelector('input') as HTMLInputElement;
    expect(input.value).toBe('"><img src=x onerror=alert(1)>');
    expect(input.dataset.key).toBe('a"b');
    const area = mount(renderSpecField(fieldOf('claude', 'addDir'), '</textarea><b>x</b>'));
    expect(area.querySelector('b')).toBeNull();
    expect(area.querySelector('textarea')!.value).toBe('</textarea><b>x</b>');
  });
});

describe('renderSpecForm', () => {
  it('shows the Cursor Agent tab as its two text areas only', () => {
    const host = mount(renderSpecForm(specOf('cursor'), {}));
    expect(Array.from(host.querySelectorAll('[data-key]')).map((element) => [element.tagName, element.getAttribute('data-key')])).toEqual([
      ['TEXTAREA', 'extraArgs'],
      ['TEXTAREA', 'env'],
    ]);
  });

  it('draws every field of a spec in order with its stored value, and "No options." without one', () => {
    const host = mount(renderSpecForm(specOf('kimi'), { model: 'k2', yolo: true, skillsDir: ['/s'] }));
    expect(Array.from(host.querySelectorAll<HTMLElement>('[data-key]')).map((element) => element.dataset.key)).toEqual([
      'model',
      'plan',
      'auto',
      'yolo',
      'skillsDir',
      'extraArgs',
      'env',
    ]);
    expect(host.querySelector<HTMLInputElement>('[data-key="model"]')!.value).toBe('k2');
    expect(host.querySelector<HTMLInputElement>('[data-key="yolo"]')!.checked).toBe(true);
    expect(host.querySelector<HTMLInputElement>('[data-key="auto"]')!.checked).toBe(false);

    const none = mount(renderSpecForm(null, {}));
    expect(none.innerHTML).toBe('<div class="muted">No options.</div>');
  });
});

describe('bindSpecForm', () => {
  function fire(element: Element, type: 'input' | 'change'): void {
    element.dispatchEvent(new Event(type, { bubbles: true }));
  }

  it('stores toggles as booleans, texts untrimmed, the default choice as empty text', () => {
    const values: SpecValues = { permissionMode: 'plan', keep: 1 };
    const host = mount(renderSpecForm(specOf('claude'), values) + '<input class="other" value="x">');
    const changes = vi.fn();
    const binding = bindSpecForm(host, values, changes);

    const model = host.querySelector<HTMLInputElement>('[data-key="model"]')!;
    model.value = '  sonnet ';
    fire(model, 'input');
    const box = host.querySelector<HTMLInputElement>('[data-key="verbose"]')!;
    box.checked = true;
    fire(box, 'change');
    const select = host.querySelector<HTMLSelectElement>('[data-key="permissionMode"]')!;
    select.value = '';
    fire(select, 'change');
    const area = host.querySelector<HTMLTextAreaElement>('[data-key="allowedTools"]')!;
    area.value = 'Edit\nRead';
    fire(area, 'input');
    fire(host.querySelector('.other')!, 'input');

    expect(values).toEqual({ permissionMode: '', keep: 1, model: '  sonnet ', verbose: true, allowedTools: 'Edit\nRead' });
    expect(changes).toHaveBeenCalledTimes(4);

    binding.dispose();
    model.value = 'after';
    fire(model, 'input');
    expect(values.model).toBe('  sonnet ');
  });

  it('writes into the object the function returns at the time of each event', () => {
    const first: SpecValues = {};
    const second: SpecValues = {};
    let current = first;
    const host = mount(renderSpecForm(specOf('cursor'), {}));
    bindSpecForm(host, () => current);
    const area = host.querySelector<HTMLTextAreaElement>('[data-key="extraArgs"]')!;
    area.value = '--one';
    fire(area, 'input');
    current = second;
    area.value = '--two';
    fire(area, 'input');
    expect([first, second]).toEqual([{ extraArgs: '--one' }, { extraArgs: '--two' }]);
  });
});

describe('summarizeSpecValues', () => {
  it('lists set options in spec order, environment names without their values, unknown keys last', () => {
    const summary = summarizeSpecValues(specOf('claude'), {
      zzz: 'kept',
      env: 'API_TOKEN=secret-1\n  OTHER = two words \n\nNOVALUE',
      verbose: 'true',
      ide: false,
      permissionMode: 'bypassPermissions',
      effort: 'ultra',
      model: 'opus',
      addDir: ['  /a ', '', '/b'],
      allowedTools: '',
      flagOnly: true,
      gone: null,
    });
    expect(summary).toEqual([
      { label: 'Model', value: 'opus', dangerous: false },
      { label: 'Reasoning effort', value: 'ultra', dangerous: false },
      { label: 'Permission mode', value: 'bypassPermissions — ignores all permissions', dangerous: true },
      { label: 'Additional folders', value: '/a, /b', dangerous: false },
      { label: 'Verbose', value: '', dangerous: false },
      { label: 'Environment variables', value: 'API_TOKEN, OTHER, NOVALUE', dangerous: false },
      { label: 'zzz', value: 'kept', dangerous: false },
      { label: 'flagOnly', value: '', dangerous: false },
    ]);
    expect(JSON.stringify(summary)).not.toContain('secret');
    expect(JSON.stringify(summary)).not.toContain('two words');
  });

  it('marks a dangerous toggle and a dangerous choice, and drops empty lists and text toggles other than "true"', () => {
    expect(
      summarizeSpecValues(specOf('codex'), {
        dangerous: true,
        fullAuto: 'yes',
        sandbox: 'danger-full-access',
        config: '\n  \n',
      }),
    ).toEqual([
      { label: 'Sandbox', value: 'danger-full-access — no safeguards', dangerous: true },
      { label: 'Bypass approvals + sandbox (dangerous)', value: '', dangerous: true },
    ]);
    expect(summarizeSpecValues(null, { model: 'x' })).toEqual([{ label: 'model', value: 'x', dangerous: false }]);
  });
});

describe('normalizeSpecValues', () => {
  it('gives a Kimi Code spec without values empty texts and false toggles', () => {
    expect(normalizeSpecValues(specOf('kimi'), {})).toEqual({
      model: '',
      plan: false,
      auto: false,
      yolo: false,
      skillsDir: '',
      extraArgs: '',
      env: '',
    });
  });

  it('keeps unknown keys of the previous values first, joins lists and reads "true" toggles', () => {
    const result = normalizeSpecValues(
      specOf('kimi'),
      { model: 7, plan: 'true', auto: 1, skillsDir: ['/a', '/b'], env: null, stray: 'dropped' },
      { legacy: 'kept', model: 'old' },
    );
    expect(result).toEqual({
      legacy: 'kept',
      model: '7',
      plan: true,
      auto: false,
      yolo: false,
      skillsDir: '/a\n/b',
      extraArgs: '',
      env: '',
    });
    expect(Object.keys(result)[0]).toBe('legacy');
  });
});

describe('dictionaries', () => {
  it('hold every label, help, placeholder and choice key of the agents in all three languages', () => {
    const keys = new Set<string>();
    for (const spec of PROVIDER_SPECS) {
      for (const field of spec.fields) {
        keys.add(field.label);
        keys.add(field.help);
        if (field.placeholder) keys.add(field.placeholder);
        for (const option of field.options) if (option.label.startsWith('spec.')) keys.add(option.label);
      }
    }
    expect(keys.size).toBe(132);
    for (const [locale, dictionary] of Object.entries(dictionaries)) {
      const missing = [...keys].filter((key) => !Object.prototype.hasOwnProperty.call(dictionary, key));
      expect({ locale, missing }).toEqual({ locale, missing: [] });
    }
  });
});
