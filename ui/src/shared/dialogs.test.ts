import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clampMenuPosition, closeContextMenu, confirmDialog, pickFromList, promptText, showContextMenu } from './dialogs.ts';

function overlay(): HTMLElement {
  const found = document.querySelectorAll<HTMLElement>('.modal-overlay');
  expect(found).toHaveLength(1);
  return found[0]!;
}

function press(target: Element): void {
  target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
}

function key(target: Element, name: string): void {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
}

function click(selector: string): void {
  (document.querySelector(selector) as HTMLElement).click();
}

afterEach(() => {
  closeContextMenu();
  document.body.innerHTML = '';
});

describe('promptText', () => {
  function input(): HTMLInputElement {
    return document.querySelector('.modal-overlay input.modal-input') as HTMLInputElement;
  }

  it('shows the title, the value selected and focused, and the buttons', async () => {
    const answer = promptText({ title: 'Rename <file>', value: 'a"b', placeholder: 'name' });
    expect(overlay().querySelector('.modal-title')!.textContent).toBe('Rename <file>');
    expect(input().value).toBe('a"b');
    expect(input().placeholder).toBe('name');
    expect(input().getAttribute('spellcheck')).toBe('false');
    expect(document.activeElement).toBe(input());
    expect(overlay().querySelector('[data-act="cancel"]')!.textContent).toBe('Cancel');
    expect(overlay().querySelector('[data-act="ok"]')!.textContent).toBe('OK');
    key(input(), 'Escape');
    await answer;
  });

  it.each([
    ['surrounding spaces are trimmed', '  notes.md  ', 'notes.md'],
    ['only spaces give null', '   ', null],
    ['empty gives null', '', null],
  ])('Enter confirms: %s', async (_name, typed, result) => {
    const answer = promptText({ title: 'T' });
    input().value = typed;
    key(input(), 'Enter');
    await expect(answer).resolves.toBe(result);
    expect(document.querySelector('.modal-overlay')).toBeNull();
  });

  it.each<[string, () => void, string | null]>([
    ['the ok button', () => click('[data-act="ok"]'), 'kept'],
    ['the cancel button', () => click('[data-act="cancel"]'), null],
    ['Escape', () => key(input(), 'Escape'), null],
    ['a press on the overlay', () => press(overlay()), null],
  ])('%s settles and removes the dialog', async (_name, act, result) => {
    const answer = promptText({ title: 'T', value: 'kept', okLabel: 'Rename' });
    expect(document.querySelector('[data-act="ok"]')!.textContent).toBe('Rename');
    act();
    await expect(answer).resolves.toBe(result);
    expect(document.body.children).toHaveLength(0);
  });

  it('ignores a press inside the dialog', async () => {
    const answer = promptText({ title: 'T', value: 'x' });
    press(overlay().querySelector('.modal')!);
    expect(document.querySelector('.modal-overlay')).not.toBeNull();
    key(input(), 'Enter');
    await expect(answer).resolves.toBe('x');
  });
});

describe('confirmDialog', () => {
  it.each<[string, () => void, boolean]>([
    ['ok', () => click('[data-act="ok"]'), true],
    ['cancel', () => click('[data-act="cancel"]'), false],
    ['a press on the overlay', () => press(overlay()), false],
  ])('%s resolves %s and removes the dialog', async (_name, act, result) => {
    const answer = confirmDialog({ title: 'Delete?', message: 'Gone for good' });
    expect(overlay().querySelector('.modal-msg')!.textContent).toBe('Gone for good');
    act();
    await expect(answer).resolves.toBe(result);
    expect(document.body.children).toHaveLength(0);
  });

  it('ignores Enter and Escape', async () => {
    const answer = confirmDialog({ title: 'Sure?' });
    const settled = vi.fn();
    void answer.then(settled);
    key(overlay(), 'Enter');
    key(overlay(), 'Escape');
    key(document.body, 'Enter');
    await Promise.resolve();
    expect(settled).not.toHaveBeenCalled();
    expect(overlay().querySelector('.modal-msg')).toBeNull();
    click('[data-act="cancel"]');
    await expect(answer).resolves.toBe(false);
  });

  it.each([
    [true, 'btn btn-danger'],
    [false, 'btn btn-primary'],
  ])('danger %s styles the ok button as %s', async (danger, className) => {
    const answer = confirmDialog({ title: 'T', okLabel: 'Remove', danger });
    const ok = document.querySelector('[data-act="ok"]')!;
    expect(ok.className).toBe(className);
    expect(ok.textContent).toBe('Remove');
    click('[data-act="cancel"]');
    await answer;
  });
});

describe('pickFromList', () => {
  const items = [
    { label: 'Ubuntu <LTS>', sub: '/home/me', meta: 'default', value: 'ubuntu' },
    { label: 'Debian', value: 'debian' },
  ];

  it('draws one escaped row per item and resolves with the clicked value', async () => {
    const answer = pickFromList({ title: 'Distribution', items });
    const rows = overlay().querySelectorAll('.modal.modal-list .pick-list .pick-item');
    expect(rows).toHaveLength(2);
    expect(rows[0]!.querySelector('.pick-label')!.textContent).toBe('Ubuntu <LTS>');
    expect(rows[0]!.querySelector('.pick-sub')!.textContent).toBe('/home/me');
    expect(rows[0]!.querySelector('.pick-meta')!.textContent).toBe('default');
    expect(rows[1]!.querySelector('.pick-sub')).toBeNull();
    (rows[1]!.querySelector('.pick-label') as HTMLElement).click();
    await expect(answer).resolves.toBe('debian');
    expect(document.body.children).toHaveLength(0);
  });

  it.each<[string, () => void]>([
    ['close', () => click('[data-act="cancel"]')],
    ['a press on the overlay', () => press(overlay())],
  ])('%s resolves null', async (_name, act) => {
    const answer = pickFromList({ title: 'T', items });
    expect(document.querySelector('[data-act="cancel"]')!.textContent).toBe('Close');
    act();
    await expect(answer).resolves.toBeNull();
    expect(document.body.children).toHaveLength(0);
  });
});

describe('clampMenuPosition', () => {
  it.each([
    ['fits', 100, 100, { left: 100, top: 100 }],
    ['crosses the right edge', 950, 100, { left: 1024 - 200 - 6, top: 100 }],
    ['crosses the bottom edge', 100, 700, { left: 100, top: 768 - 150 - 6 }],
    ['crosses both', 1000, 760, { left: 818, top: 612 }],
    ['touches the right edge exactly', 824, 618, { left: 824, top: 618 }],
  ])('%s', (_name, x, y, expected) => {
    expect(clampMenuPosition(x, y, 200, 150, 1024, 768)).toEqual(expected);
  });
});

describe('showContextMenu', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue(
      DOMRect.fromRect({ x: 0, y: 0, width: 200, height: 150 }),
    );
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 1024 });
    Object.defineProperty(window, 'innerHeight', { configurable: true, value: 768 });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function menus(): NodeListOf<HTMLElement> {
    return document.querySelectorAll<HTMLElement>('.ctx-menu');
  }

  it('is shifted to stay 6 px inside the window near the bottom-right corner', () => {
    showContextMenu(1000, 760, [{ label: 'Open', action: () => {} }]);
    expect(menus()[0]!.style.left).toBe('818px');
    expect(menus()[0]!.style.top).toBe('612px');
  });

  it('draws items, danger items and separators, escaped', () => {
    showContextMenu(10, 10, [
      { label: 'Rename <x>', action: () => {} },
      { separator: true },
      { label: 'Delete', danger: true, action: () => {} },
    ]);
    const menu = menus()[0]!;
    expect(menu.style.left).toBe('10px');
    expect(Array.from(menu.children).map((child) => child.className)).toEqual(['ctx-item', 'ctx-sep', 'ctx-item danger']);
    expect(menu.children[0]!.textContent).toBe('Rename <x>');
  });

  it('opening a second menu removes the first', () => {
    showContextMenu(10, 10, [{ label: 'A', action: () => {} }]);
    showContextMenu(20, 20, [{ label: 'B', action: () => {} }]);
    expect(menus()).toHaveLength(1);
    expect(menus()[0]!.textContent).toBe('B');
  });

  it('a click on an item removes the menu, then runs the action', () => {
    let menuPresentDuringAction: boolean | null = null;
    const action = vi.fn(() => {
      menuPresentDuringAction = document.querySelector('.ctx-menu') !== null;
    });
    showContextMenu(10, 10, [{ label: 'Copy', action }]);
    (menus()[0]!.firstElementChild as HTMLElement).click();
    expect(action).toHaveBeenCalledTimes(1);
    expect(menuPresentDuringAction).toBe(false);
  });

  it('closes on a press outside only from the next turn on, and leaves no listener', () => {
    const added = vi.spyOn(document, 'addEventListener');
    const removed = vi.spyOn(document, 'removeEventListener');
    showContextMenu(10, 10, [{ label: 'A', action: () => {} }]);

    press(document.body);
    expect(menus()).toHaveLength(1);

    vi.advanceTimersByTime(0);
    press(menus()[0]!);
    expect(menus()).toHaveLength(1);
    press(document.body);
    expect(menus()).toHaveLength(0);

    const mousedownAdds = added.mock.calls.filter(([type]) => type === 'mousedown');
    const mousedownRemoves = removed.mock.calls.filter(([type]) => type === 'mousedown');
    expect(mousedownAdds).toHaveLength(1);
    expect(mousedownRemoves).toHaveLength(1);
    expect(mousedownRemoves[0]![1]).toBe(mousedownAdds[0]![1]);
  });

  it('a menu closed before the next turn never installs its outside listener', () => {
    const added = vi.spyOn(document, 'addEventListener');
    showContextMenu(10, 10, [{ label: 'A', action: () => {} }]);
    closeContextMenu();
    vi.advanceTimersByTime(0);
    expect(added.mock.calls.filter(([type]) => type === 'mousedown')).toHaveLength(0);
    expect(menus()).toHaveLength(0);
  });
});
