// The agent settings in headless Chromium against the real back end: a Claude option saved and
// read back with get_settings, every tab looked at in both themes and three languages.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  clipped,
  invokeFromPage,
  launchBrowser,
  openPage,
  rawKeys,
  screenshot,
  setTheme,
  startBackend,
} from './harness.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});


test('the settings modal saves a Claude option that get_settings then returns, and shows every tab in words', async () => {
  const backend = await startBackend();
  try {
    const { context, page, problems } = await openPage(browser, backend, { ide: true });
    const openModal = async () => {
      await page.click('.mc-topbar [data-act="agent-settings"]');
      await page.waitForSelector('.settings-modal .settings-tab.prov-claude');
    };
    await openModal();
    assert.equal(await page.getAttribute('.settings-tab.active', 'data-tab'), 'memory');
    await page.waitForSelector('#settings-form [data-mem="injectTopK"]');
    await page.click('.settings-tab.prov-claude');
    await page.fill('#settings-form [data-key="model"]', 'opus');
    await page.selectOption('#settings-form [data-key="permissionMode"]', 'plan');
    await page.check('#settings-form [data-key="verbose"]');
    await page.click('.settings-tab.prov-codex');
    await page.fill('#settings-form [data-key="env"]', 'API_TOKEN=secret\nREGION=eu');
    await page.click('.settings-modal [data-act="save"]');
    await page.waitForSelector('.settings-modal', { state: 'detached' });

    const settings = await invokeFromPage(page, 'get_settings');
    assert.equal(settings.ok, true, settings.error);
    assert.deepEqual(settings.value.providers.claude, { model: 'opus', permissionMode: 'plan', verbose: true });
    assert.deepEqual(settings.value.providers.codex, { env: 'API_TOKEN=secret\nREGION=eu' });

    // Reopened, the saved values are shown; every tab is in the page's words in each language and theme.
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      for (const locale of ['en', 'fr', 'es']) {
        await openModal();
        await page.selectOption('#settings-lang-select', locale);
        await page.click('.settings-modal [data-act="cancel"]');
        await openModal();
        const tabs = await page.$$eval('.settings-tab', (buttons) => buttons.map((button) => button.dataset.tab));
        for (const tab of tabs) {
          await page.click(`.settings-tab[data-tab="${tab}"]`);
          if (tab === 'memory') await page.waitForSelector('#settings-form [data-mem]');
          assert.deepEqual(await rawKeys(page, '.settings-modal'), [], `${tab} in ${locale}`);
          assert.deepEqual(await clipped(page, '.settings-tab, .settings-modal .btn, .field-label, .modal-title'), [], `${tab} in ${locale}`);
          if (['memory', 'claude', 'codex', 'cursor'].includes(tab)) await screenshot(page, `settings-${tab}-${theme}-${locale}`);
        }
        await page.click('.settings-tab.prov-claude');
        const shown = await page.evaluate(() => ({
          model: document.querySelector('#settings-form [data-key="model"]').value,
          mode: document.querySelector('#settings-form [data-key="permissionMode"]').value,
          verbose: document.querySelector('#settings-form [data-key="verbose"]').checked,
        }));
        assert.deepEqual(shown, { model: 'opus', mode: 'plan', verbose: true });
        await page.click('.settings-modal [data-act="cancel"]');
      }
    }
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await backend.stop();
  }
});
