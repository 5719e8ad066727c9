import { describe, expect, it } from 'vitest';
import { renderMarkdown } from './markdown.ts';

function render(text: string, opened: string[] = []): HTMLElement {
  const host = document.createElement('div');
  host.innerHTML = '<p>old</p>';
  renderMarkdown(host, text, (url) => opened.push(url));
  return host;
}

describe('renderMarkdown', () => {
  it('replaces the host content with one md-body', () => {
    const host = render('# Title\n\ntext');
    expect(host.children).toHaveLength(1);
    expect(host.firstElementChild!.className).toBe('md-body');
    expect(host.querySelector('h1')!.textContent).toBe('Title');
  });

  it('shows raw HTML as text', () => {
    const host = render('before <script>alert(1)</script> <img src=x onerror=alert(2)>\n\n<div class=x>block</div>');
    expect(host.querySelector('script, img, div.x')).toBeNull();
    expect(host.textContent).toContain('<script>alert(1)</script>');
    expect(host.textContent).toContain('<div class=x>block</div>');
  });

  it('colours a known fence language and escapes an unknown or missing one', () => {
    const host = render('```ts\nconst a: number = 1;\n```\n\n```nosuchlang\n<b>x</b> & y\n```\n\n```\n<i>z</i>\n```');
    const blocks = [...host.querySelectorAll('pre')];
    expect(blocks.map((b) => b.className)).toEqual(['hljs', 'hljs', 'hljs']);
    expect(blocks[0]!.querySelector('code .hljs-keyword')!.textContent).toBe('const');
    expect(blocks[1]!.querySelector('code')!.children).toHaveLength(0);
    expect(blocks[1]!.querySelector('code')!.textContent).toBe('<b>x</b> & y\n');
    expect(blocks[2]!.querySelector('code')!.textContent).toBe('<i>z</i>\n');
  });

  it('opens web links through the opener and keeps every link from navigating', () => {
    const opened: string[] = [];
    const host = render('[web](https://example.org/a) [plain](HTTP://example.org) [rel](./other.md) [anchor](#top)', opened);
    const clicks = [...host.querySelectorAll('a')].map((link) => {
      const click = new MouseEvent('click', { bubbles: true, cancelable: true });
      link.dispatchEvent(click);
      return click.defaultPrevented;
    });
    expect(clicks).toEqual([true, true, true, true]);
    expect(opened).toEqual(['https://example.org/a', 'HTTP://example.org']);
  });

  it('does not turn bare addresses into links', () => {
    expect(render('see https://example.org now').querySelector('a')).toBeNull();
  });
});
