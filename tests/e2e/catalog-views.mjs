// The skills catalog the end-to-end tests serve, and the steps they take in the recurring-task
// editor's catalog tab.

const entry = (slug, extra) => ({
  slug,
  official: true,
  title: slug,
  summary: '',
  iconKey: 'shield',
  categories: [],
  tags: [],
  riskLevel: 'low',
  providers: ['claude', 'codex'],
  currentVersion: '1.0.0',
  updatedAt: '2026-05-01T10:00:00Z',
  description: '',
  capabilities: {},
  releases: [{ version: '1.0.0', changelog: 'First release.', providers: ['claude', 'codex'], yanked: false, publishedAt: null }],
  ...extra,
});

export const sampleEntries = [
  entry('dep-audit', {
    title: 'Dependency audit',
    summary: 'Reviews the lock files for known vulnerable <packages>.',
    categories: ['vibe-coder', 'freelancer'],
    riskLevel: 'high',
    currentVersion: '1.2.0',
    description: 'Reads the lock files of the project, lists vulnerable packages and proposes the smallest upgrades.',
    capabilities: { network: true, shell: true, writes: false },
  }),
  entry('weekly-digest', {
    title: 'Weekly content digest',
    summary: 'Turns the week’s notes into a newsletter draft.',
    categories: ['content-studio', 'creator'],
    official: false,
    providers: ['codex'],
    currentVersion: '0.3.1',
    description: 'Gathers the notes of the week and drafts a newsletter.',
    capabilities: { writes: true },
  }),
  entry('course-outline', {
    title: 'Course outline builder',
    summary: 'Drafts a course outline with lessons and exercises.',
    categories: ['course-builder'],
    providers: ['claude'],
    currentVersion: '2.0.0',
    description: 'Plans a course from a topic.',
  }),
];

export const sampleRecipe = {
  prompt: '- Vérifier les dépendances vulnérables',
  promptEn: '- Check the lock files for vulnerable dependencies',
  scheduleRecommendation: {
    schemaVersion: 1,
    timezoneMode: 'project_local',
    activationPolicy: 'manual',
    cadence: { kind: 'weekly_at', days: [1, 4], times: [[7, 30]] },
    activeHours: [6, 22],
    maxTurnsPerDay: 2,
    rationale: { en: 'Twice a week is enough for lock files.', fr: 'Deux fois par semaine suffit.' },
  },
};

const shown = (page, selector) => page.locator(`.ws:visible ${selector}`).first();
export const catalogState = (page) => page.textContent('.hb-editor [data-catalog-state]');
export const rowIds = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.hb-editor .hb-catalog-row')].map((row) => row.dataset.catalogId));
export const catalogButtons = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.hb-editor [data-pane="catalog"] button')].map((button) => button.textContent));
export const listRequests = (service) => service.requests.filter((request) => request.path === '/v1/catalog/agents');

export async function openCatalogTab(page) {
  await shown(page, '#heartbeat-add').click();
  await page.waitForSelector('.hb-editor');
  await page.click('.hb-editor [data-tab="catalog"]');
  await page.waitForSelector('.hb-editor [data-pane="catalog"]:not([hidden])');
}

export async function closeEditor(page) {
  await page.keyboard.press('Escape');
  await page.waitForSelector('.hb-editor', { state: 'detached' });
}
