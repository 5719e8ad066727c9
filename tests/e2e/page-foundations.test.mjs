// The page in headless Chromium against the real back end: version, theme and language that
// persist, and the page's security policy.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, screenshot, startBackend } from './harness.mjs';

let backend;
let browser;

before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
});

test('the page shows the version that app_version answers', async () => {
  const { context, page, problems } = await openPage(browser, backend);
  assert.match(await page.textContent('#topbar-version'), /^v4\.5\.0$/);
  assert.equal(await page.title(), 'Tallow Brook IDE');
  assert.deepEqual(problems, []);
  await context.close();
});

test('commands answer with values or the back end error texts', async () => {
  const { context, page } = await openPage(browser, backend);
  const replies = await page.evaluate(async () => {
    const call = async (body) => (await fetch('/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).json();
    return [await call({ cmd: 'app_version', args: {} }), await call({ cmd: 'App_version', args: {} }), await call({ cmd: 'save_settings', args: {} })];
  });
  assert.deepEqual(replies[0], { ok: true, value: '4.5.0' });
  assert.deepEqual(replies[1], { ok: false, error: 'Command App_version not found' });
  assert.deepEqual(replies[2], { ok: false, error: 'invalid args `settings` for command `save_settings`: command save_settings missing required key settings' });
  await context.close();
});

test('theme and language switch, persist across a reload, and show in every combination', async () => {
  const { context, page } = await openPage(browser, backend);
  const themeOf = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  const first = await themeOf();
  await page.click('#nav-theme');
  const second = await themeOf();
  assert.notEqual(second, first);
  await page.reload();
  await page.waitForSelector('#topbar-version:not(:empty)');
  assert.equal(await themeOf(), second);

  // The language picker sits in Mission Control's settings.
  await page.click('.mc-nav-btn[data-view="settings"]');
  const labels = {};
  for (const theme of ['dark', 'light']) {
    if ((await themeOf()) !== theme) await page.click('#nav-theme');
    for (const locale of ['en', 'fr', 'es']) {
      await page.selectOption('#mc-lang-select', locale);
      await page.waitForFunction((code) => document.documentElement.lang === code, locale);
      labels[locale] = await page.textContent('.settings-lang .field-label');
      await screenshot(page, `boot-${theme}-${locale}`);
    }
  }
  assert.equal(new Set(Object.values(labels)).size, 3, 'each language labels the picker in its own words');

  // The language is a setting of the back end: a fresh page comes back in it.
  await page.selectOption('#mc-lang-select', 'fr');
  await page.waitForFunction(async () => {
    const reply = await (await fetch('/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd: 'get_settings', args: {} }) })).json();
    return reply.value.locale === 'fr';
  });
  await page.reload();
  await page.waitForSelector('#topbar-version:not(:empty)');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
  await page.click('.mc-nav-btn[data-view="settings"]');
  assert.equal(await page.textContent('.settings-lang .field-label'), labels.fr);
  await context.close();
});

test('an inline script does not run while an inline style applies, and foreign origins are out of reach', async () => {
  const { context, page } = await openPage(browser, backend);
  const outcome = await page.evaluate(async () => {
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(script);
    const styled = document.createElement('div');
    styled.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(styled);
    let foreign;
    try {
      await fetch('http://127.0.0.1:9/');
      foreign = 'reached';
    } catch {
      foreign = 'refused';
    }
    return { inlineRan: window.__inlineRan === true, color: getComputedStyle(styled).color, foreign };
  });
  assert.deepEqual(outcome, { inlineRan: false, color: 'rgb(1, 2, 3)', foreign: 'refused' });
  await context.close();
});
