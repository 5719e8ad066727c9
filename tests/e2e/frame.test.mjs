// The page's frame in headless Chromium against the real back end: the two faces and their
// hotkey, the mouse side buttons, and a language switch that relabels the frame at once.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, screenshot, setTheme, startBackend } from './harness.mjs';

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

const faces = (page) =>
  page.evaluate(() => ({
    missionControl: !document.querySelector('.mc-page').hidden,
    ide: !document.getElementById('app').hidden,
    activeButton: document.querySelector('.mc-nav-btn.active')?.dataset.view,
  }));

test('Mission Control is shown first; Ctrl+M switches to the IDE face and back, the IDE button returns too', async () => {
  const { context, page, problems } = await openPage(browser, backend);
  assert.deepEqual(await faces(page), { missionControl: true, ide: false, activeButton: 'wall' });
  await page.keyboard.press('Control+m');
  assert.deepEqual(await faces(page), { missionControl: false, ide: true, activeButton: 'ide' });
  await page.keyboard.press('Control+m');
  assert.deepEqual(await faces(page), { missionControl: true, ide: false, activeButton: 'wall' });
  // An extra modifier is another shortcut.
  await page.keyboard.press('Control+Alt+m');
  assert.equal((await faces(page)).missionControl, true);
  await page.click('.mc-nav-btn[data-view="settings"]');
  assert.deepEqual(await faces(page), { missionControl: true, ide: false, activeButton: 'settings' });
  await page.click('.mc-nav-btn[data-view="ide"]');
  assert.deepEqual(await faces(page), { missionControl: false, ide: true, activeButton: 'ide' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('the mouse back button brings Mission Control up and forward returns to the IDE, without leaving the page', async () => {
  const context = await browser.newContext();
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  // A page before ours in the history: a navigating back button would return to it.
  await page.goto('about:blank');
  await page.goto(backend.address);
  await page.waitForSelector('.mc-page:not([hidden])');
  const cdp = await context.newCDPSession(page);
  const click = async (button, buttons) => {
    for (const type of ['mousePressed', 'mouseReleased']) {
      await cdp.send('Input.dispatchMouseEvent', { type, x: 400, y: 300, button, buttons, clickCount: 1 });
    }
  };
  await click('forward', 16);
  await page.waitForFunction(() => document.querySelector('.mc-page').hidden);
  assert.equal((await faces(page)).ide, true);
  await click('back', 8);
  await page.waitForFunction(() => !document.querySelector('.mc-page').hidden);
  // Give a navigation, had one started, the time to happen.
  await page.waitForTimeout(300);
  assert.equal(new URL(page.url()).origin, backend.origin);
  assert.equal((await faces(page)).missionControl, true);
  await context.close();
});

test('switching the language relabels the frame at once, in both themes', async () => {
  const { context, page, problems } = await openPage(browser, backend);
  const frameTexts = () =>
    page.evaluate(() => ({
      wall: document.querySelector('.mc-nav-btn[data-view="wall"] .nav-label').textContent,
      settings: document.querySelector('.mc-nav-btn[data-view="settings"] .nav-label').textContent,
      ide: document.querySelector('.nav-ide').title,
      theme: document.getElementById('nav-theme').title,
      heading: document.querySelector('.mc-tab.active').textContent,
      text: document.querySelector('.mc-settings .mc-intro b').textContent,
    }));
  const expected = {
    en: { settings: 'Settings', ide: 'Workspace (Ctrl+M)', heading: 'Advanced' },
    fr: { settings: 'Paramètres', ide: 'Espace de travail (Ctrl+M)', heading: 'Avancé' },
    es: { settings: 'Configuración', ide: 'Espacio de trabajo (Ctrl+M)', heading: 'Avanzado' },
  };
  await page.click('.mc-nav-btn[data-view="settings"]');
  const seen = {};
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    for (const locale of ['en', 'fr', 'es']) {
      await page.selectOption('#mc-lang-select', locale);
      // No reload and no wait for the back end: the texts change with the switch.
      const texts = await frameTexts();
      assert.equal(texts.settings, expected[locale].settings);
      assert.equal(texts.ide, expected[locale].ide);
      assert.equal(texts.heading, expected[locale].heading);
      seen[locale] = texts;
      for (const value of Object.values(texts)) assert.doesNotMatch(value, /^[a-z]+(\.[A-Za-z]+)+$/, 'no raw key');
      await screenshot(page, `frame-mc-settings-${theme}-${locale}`);
      await page.click('.mc-nav-btn[data-view="wall"]');
      await screenshot(page, `frame-mc-wall-${theme}-${locale}`);
      await page.click('.mc-nav-btn[data-view="settings"]');
    }
  }
  assert.equal(new Set(Object.values(seen).map((texts) => texts.text)).size, 3);
  await page.selectOption('#mc-lang-select', 'en');
  assert.deepEqual(problems, []);
  await context.close();
});
