// The page's entry: applies the saved theme (theme.ts does so as it loads), takes the
// saved language, then shows the start page in the element with id "app".

import { initLocale } from './shared/i18n.ts';
import './shared/theme.ts';
import { createBootPage } from './views/boot-page.ts';

async function boot(): Promise<void> {
  await initLocale();
  const host = document.getElementById('app');
  if (!host) {
    console.error('[boot] no element with id "app"');
    return;
  }
  createBootPage(host);
}

void boot();
