// The start page shown until the application frame exists: product name, version, and
// the theme and language switches, so the foundations can be seen working end to end.

import { api, escapeHtml } from '../shared/api.ts';
import { currentLocale, onLocaleChange, setLocale, SUPPORTED_LOCALES, translate } from '../shared/i18n.ts';
import { icon } from '../shared/icons.ts';
import { DisposableBag, disposable, type Component } from '../shared/lifetime.ts';
import { currentTheme, onThemeChange, toggleTheme } from '../shared/theme.ts';

/** What the start page needs from outside; tests pass fakes. */
export interface BootPageContext {
  appVersion: () => Promise<string>;
}

const defaultContext: BootPageContext = { appVersion: () => api.appVersion() };

/** Fills `host` with the start page. Disposing removes its DOM and every listener. */
export function createBootPage(host: HTMLElement, ctx: BootPageContext = defaultContext): Component {
  const bag = new DisposableBag();
  const root = host.appendChild(document.createElement('section'));
  root.className = 'boot-page';
  bag.add({ dispose: () => root.remove() });

  const title = root.appendChild(document.createElement('div'));
  title.className = 'boot-title';
  title.id = 'app-title';
  const version = root.appendChild(document.createElement('div'));
  version.className = 'boot-version';
  version.id = 'app-version';

  const controls = root.appendChild(document.createElement('div'));
  controls.className = 'boot-controls';
  const themeButton = controls.appendChild(document.createElement('button'));
  themeButton.type = 'button';
  themeButton.className = 'btn btn-secondary';
  themeButton.id = 'theme-toggle';
  const languageLabel = controls.appendChild(document.createElement('label'));
  languageLabel.htmlFor = 'lang-select';
  const languageSelect = controls.appendChild(document.createElement('select'));
  languageSelect.id = 'lang-select';

  let versionText: string | null = null;

  function drawThemeIcon(): void {
    themeButton.innerHTML = icon(currentTheme() === 'light' ? 'sun' : 'moon', 16);
  }

  function rerenderLabels(): void {
    title.textContent = translate('app.productName');
    themeButton.title = translate('topbar.themeTitle');
    themeButton.setAttribute('aria-label', translate('topbar.themeTitle'));
    languageLabel.textContent = translate('app.language');
    languageSelect.innerHTML = SUPPORTED_LOCALES.map(
      (code) => `<option value="${escapeHtml(code)}">${escapeHtml(translate(`app.lang.${code}`))}</option>`,
    ).join('');
    languageSelect.value = currentLocale();
    version.textContent = versionText === null ? '' : translate('app.version', { version: versionText });
  }

  bag.listen(themeButton, 'click', () => {
    toggleTheme();
  });
  bag.listen(languageSelect, 'change', () => {
    void setLocale(languageSelect.value);
  });
  bag.add(disposable(onThemeChange(drawThemeIcon)));
  bag.add(disposable(onLocaleChange(rerenderLabels)));

  async function loadVersion(): Promise<void> {
    try {
      const value = await ctx.appVersion();
      if (bag.disposed) return;
      versionText = String(value);
      rerenderLabels();
    } catch (e) {
      // The version is decoration; the page works without it.
      console.error('[boot] app_version failed', e);
    }
  }

  drawThemeIcon();
  rerenderLabels();
  void loadVersion();
  return { rerenderLabels, dispose: () => bag.dispose() };
}
