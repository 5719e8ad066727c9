// The agent settings in headless Chromium against the real back end: a Claude option saved and
// read back with get_settings, every tab looked at in both themes and three languages.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { invokeFromPage, launchBrowser, screenshot, startBackend } from './harness.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A page on a fresh back end, switched to the IDE face (boot shows Mission Control first).
async function openIde(backend) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.goto(backend.address);
  await page.waitForSelector('#topbar-version:not(:empty)');
  await page.waitForSelector('.mc-page:not([hidden])');
  await page.keyboard.press('Control+m');
  await page.waitForSelector('#app:not([hidden])');
  return { context, page, problems };
}

async function setTheme(page, theme) {
  const current = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  if (current !== theme) await page.click('#nav-theme');
}

// Texts a person sees in `selector`, with the titles and placeholders, that look like
// dictionary keys instead of words.
function rawKeys(page, selector) {
  return page.evaluate((root) => {
    const host = document.querySelector(root);
    const texts = [host.innerText];
    for (const element of host.querySelectorAll('[title], [placeholder]')) {
      texts.push(element.getAttribute('title') ?? '', element.getAttribute('placeholder') ?? '');
    }
    const key = /\b(?:common|welcome|openflows|settings|spec|memory|routing|shell|ws|topbar|errors)\.[A-Za-z][\w.]*/g;
    return texts.flatMap((text) => text.match(key) ?? []);
  }, selector);
}

// Elements of `selector` whose text does not fit in their box.
function clipped(page, selector) {
  return page.evaluate(
    (query) =>
      [...document.querySelectorAll(query)]
        .filter((element) => element.offsetParent !== null)
        .filter((element) => element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1)
        .map((element) => element.textContent.trim()),
    selector,
  );
}

test('the settings modal saves a Claude option that get_settings then returns, and shows every tab in words', async () => {
  const backend = await startBackend();
  try {
    const { context, page, problems } = await openIde(backend);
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
