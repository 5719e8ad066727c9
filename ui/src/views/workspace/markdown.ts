// The markdown preview: markdown-it with raw HTML shown as text and fenced code coloured by
// highlight.js. Links never take the application's page elsewhere: web links open in the
// system browser, any other link does nothing.

import hljs from 'highlight.js';
import MarkdownIt from 'markdown-it';
import { api } from '../../shared/api.ts';
import './markdown.css';

function plainBlock(code: string): string {
  return `<pre class="hljs"><code>${md.utils.escapeHtml(code)}</code></pre>`;
}

function highlight(code: string, language: string): string {
  const name = language.trim();
  if (name === '' || !hljs.getLanguage(name)) return plainBlock(code);
  try {
    return `<pre class="hljs"><code>${hljs.highlight(code, { language: name, ignoreIllegals: true }).value}</code></pre>`;
  } catch {
    return plainBlock(code);
  }
}

const md = new MarkdownIt({ html: false, linkify: false, typographer: true, highlight });

const WEB_LINK = /^https?:\/\//i;

/** Where a click on a web link goes; the workspace passes the back end's browser opener. */
export type LinkOpener = (url: string) => unknown;

const openInBrowser: LinkOpener = (url) =>
  Promise.resolve(api.openExternal(url)).catch((e: unknown) => console.error('openExternal', e));

/** Replaces the host's content with the rendered document. */
export function renderMarkdown(host: HTMLElement, text: string, openLink: LinkOpener = openInBrowser): void {
  const body = document.createElement('div');
  body.className = 'md-body';
  body.innerHTML = md.render(text);
  for (const link of Array.from(body.querySelectorAll('a'))) {
    const address = link.getAttribute('href') ?? '';
    link.addEventListener('click', (event) => {
      // The page is the application itself: no link may navigate it.
      event.preventDefault();
      if (WEB_LINK.test(address)) openLink(address);
    });
  }
  host.replaceChildren(body);
}
