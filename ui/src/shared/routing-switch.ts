// The routing master switch as the router buttons see it: read from the settings at most once
// every three seconds (every button of the page asks it when drawn), and the consent step that
// turns routing on before the router dialog opens.

import { api, type AppSettings } from './api.ts';
import { confirmDialog } from './dialogs.ts';
import { translate } from './i18n.ts';
import { updateSettings } from './settings-writes.ts';

/** How long a read of the switch stands for the settings. */
export const ROUTING_SWITCH_TTL_MS = 3000;

let cached: { value: boolean; at: number } | null = null;

function routingBlock(settings: unknown): Record<string, unknown> | null {
  const block = (settings as AppSettings | null)?.routing;
  return block && typeof block === 'object' && !Array.isArray(block) ? (block as Record<string, unknown>) : null;
}

/** Whether routing is on. A failed read counts as on and is not kept, so the next call asks again. */
export async function isRoutingEnabled(now: () => number = Date.now): Promise<boolean> {
  if (cached && now() - cached.at < ROUTING_SWITCH_TTL_MS) return cached.value;
  let settings: unknown;
  try {
    settings = await api.getSettings();
  } catch (error) {
    console.error('routing: switch', error);
    return true;
  }
  const value = routingBlock(settings)?.enabled !== false;
  cached = { value, at: now() };
  return value;
}

/** Drops the kept value: the next read asks the back end. */
export function forgetRoutingEnabled(): void {
  cached = null;
}

/** Dims a router button and gives it the "off" title while routing is off; it stays clickable. */
export async function markRouterButton(button: HTMLElement): Promise<void> {
  const on = await isRoutingEnabled();
  button.classList.toggle('router-off', !on);
  button.setAttribute('title', translate(on ? 'router.buttonTitle' : 'router.offTitle'));
}

/** True when routing is on, or once the user agreed to turn it on and that was saved. Turning it
 *  on also turns on the AI layer; every other routing setting stays as stored. */
export async function ensureRoutingEnabled(confirm: typeof confirmDialog = confirmDialog): Promise<boolean> {
  if (await isRoutingEnabled()) return true;
  const agreed = await confirm({
    title: translate('router.offTitle'),
    message: translate('router.offMessage'),
    okLabel: translate('router.offEnable'),
  });
  if (!agreed) return false;
  try {
    await updateSettings((fresh) => {
      const block = routingBlock(fresh) ?? {};
      const layers = block.layers && typeof block.layers === 'object' ? (block.layers as Record<string, unknown>) : {};
      return { ...fresh, routing: { ...block, enabled: true, layers: { ...layers, llm: true } } };
    });
  } catch (error) {
    console.error('activation du routage', error);
    return false;
  }
  forgetRoutingEnabled();
  return true;
}
