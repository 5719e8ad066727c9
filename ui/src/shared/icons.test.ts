import { describe, expect, it } from 'vitest';
import { icon, ICON_NAMES } from './icons.ts';

function parse(markup: string): SVGElement {
  const holder = document.createElement('div');
  holder.innerHTML = markup;
  return holder.firstElementChild as SVGElement;
}

describe('icon', () => {
  it('knows every name the views use', () => {
    expect([...ICON_NAMES].sort()).toEqual(
      [
        'grid', 'clipboard-list', 'code', 'settings', 'ban', 'moon', 'sun', 'shield', 'rocket', 'pause', 'play',
        'zap', 'alert', 'info', 'folder', 'folder-plus', 'file', 'file-text', 'file-plus', 'image', 'bot', 'plug',
        'plus', 'terminal', 'list-tree', 'x', 'check', 'circle-check', 'arrow-right', 'arrow-left', 'chevron-right',
        'chevron-up', 'chevron-down', 'trash', 'download', 'save', 'pencil', 'copy', 'refresh', 'history', 'layers',
        'sparkles', 'paperclip', 'mail', 'lock', 'clock', 'user', 'loader', 'tag', 'languages', 'share-2', 'gauge',
        'bar-chart', 'coins',
      ].sort(),
    );
  });

  it.each(ICON_NAMES.map((name) => [name]))('%s draws stroke shapes', (name) => {
    const svg = parse(icon(name));
    expect(svg.children.length).toBeGreaterThan(0);
    for (const shape of Array.from(svg.children)) {
      expect(['path', 'line', 'circle', 'rect', 'polyline', 'polygon', 'ellipse']).toContain(shape.tagName.toLowerCase());
    }
  });

  it('sets the shared attributes and the size', () => {
    const svg = parse(icon('folder', 20));
    expect(svg.getAttribute('class')).toBe('ico');
    expect(svg.getAttribute('width')).toBe('20');
    expect(svg.getAttribute('height')).toBe('20');
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('fill')).toBe('none');
    expect(svg.getAttribute('stroke')).toBe('currentColor');
    expect(svg.getAttribute('stroke-width')).toBe('2');
    expect(svg.getAttribute('stroke-linecap')).toBe('round');
    expect(svg.getAttribute('stroke-linejoin')).toBe('round');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(parse(icon('folder')).getAttribute('width')).toBe('14');
  });

  it('gives an empty icon for an unknown name', () => {
    const svg = parse(icon('no-such-icon'));
    expect(svg.getAttribute('class')).toBe('ico');
    expect(svg.children).toHaveLength(0);
    expect(parse(icon('toString')).children).toHaveLength(0);
  });
});
