// The page's notice: one short message at the bottom of Mission Control, above its dialogs, that
// tells what came of an action the page shows no other trace of (an answer that learned no rule,
// an answer refused). It stays until dismissed, replaced or cleared.

import { translate, type TranslateParams } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, type Component } from '../../shared/lifetime.ts';

/** The notice's operations. */
export interface Notice extends Component {
  /** Shows the text of `key` (with `params`) in place of any notice shown. */
  show(key: string, params?: TranslateParams): void;
  clear(): void;
}

/** Adds the notice, hidden, to `host`. */
export function createNotice(host: HTMLElement): Notice {
  const bag = new DisposableBag();
  const root = host.appendChild(document.createElement('div'));
  root.className = 'mc-notice';
  root.setAttribute('role', 'status');
  root.hidden = true;
  root.innerHTML =
    `<span class="mc-notice-text" dir="auto"></span>` +
    `<button type="button" class="mc-icon-btn" data-notice="close">${icon('x', 12)}</button>`;
  bag.add({ dispose: () => root.remove() });
  const text = root.querySelector('.mc-notice-text') as HTMLElement;
  const close = root.querySelector('[data-notice="close"]') as HTMLElement;
  let shown: { key: string; params?: TranslateParams } | null = null;

  function render(): void {
    root.hidden = shown === null;
    text.textContent = shown ? translate(shown.key, shown.params) : '';
    close.title = translate('common.close');
  }

  function clear(): void {
    shown = null;
    render();
  }

  bag.listen(close, 'click', clear);
  render();
  return {
    show(key, params) {
      shown = { key, params };
      render();
    },
    clear,
    rerenderLabels: render,
    dispose: () => bag.dispose(),
  };
}
