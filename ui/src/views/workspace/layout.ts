// The workspace layout as kept in the page's local storage (one layout for every project), and
// which gutters and columns follow from the panels shown. Pure: no DOM.

/** The storage keys, all strings. */
export const LAYOUT_KEYS = {
  treeW: 'ide.layout.treeW',
  agentW: 'ide.layout.agentW',
  imagesH: 'ide.layout.imagesH',
  termH: 'ide.layout.termH',
  treeCollapsed: 'ide.layout.treeCollapsed',
  editorCollapsed: 'ide.layout.editorCollapsed',
  agentCollapsed: 'ide.layout.agentCollapsed',
  heartbeatCollapsed: 'ide.layout.heartbeatCollapsed',
  imagesCollapsed: 'ide.layout.imagesCollapsed',
  /** Written only: the terminal panel always starts hidden. */
  termCollapsed: 'ide.layout.termCollapsed',
} as const;

/** Default and bounds of each stored size, in whole pixels. */
export const SIZE_RULES = {
  treeW: { fallback: 260, min: 120, max: 3000 },
  agentW: { fallback: 460, min: 120, max: 3000 },
  imagesH: { fallback: 240, min: 80, max: 4000 },
  termH: { fallback: 240, min: 80, max: 4000 },
} as const;

/** The layout a new view starts with. */
export interface Layout {
  treeW: number;
  agentW: number;
  imagesH: number;
  termH: number;
  treeCollapsed: boolean;
  editorCollapsed: boolean;
  agentCollapsed: boolean;
  heartbeatCollapsed: boolean;
  imagesCollapsed: boolean;
}

/** A stored size: missing or not a number gives the default; a number is clamped and rounded. */
export function readSize(stored: string | null, rule: { fallback: number; min: number; max: number }): number {
  const text = stored?.trim() ?? '';
  const value = text === '' ? Number.NaN : Number(text);
  if (!Number.isFinite(value)) return rule.fallback;
  return Math.round(Math.min(Math.max(value, rule.min), rule.max));
}

/** Reads the layout; a storage that cannot be read gives the defaults. */
export function readLayout(storage: Pick<Storage, 'getItem'>): Layout {
  const get = (key: string): string | null => {
    try {
      return storage.getItem(key);
    } catch {
      return null;
    }
  };
  return {
    treeW: readSize(get(LAYOUT_KEYS.treeW), SIZE_RULES.treeW),
    agentW: readSize(get(LAYOUT_KEYS.agentW), SIZE_RULES.agentW),
    imagesH: readSize(get(LAYOUT_KEYS.imagesH), SIZE_RULES.imagesH),
    termH: readSize(get(LAYOUT_KEYS.termH), SIZE_RULES.termH),
    treeCollapsed: get(LAYOUT_KEYS.treeCollapsed) === '1',
    editorCollapsed: get(LAYOUT_KEYS.editorCollapsed) === '1',
    agentCollapsed: get(LAYOUT_KEYS.agentCollapsed) === '1',
    heartbeatCollapsed: get(LAYOUT_KEYS.heartbeatCollapsed) === '1',
    // Shown only when asked for: a first start keeps the captures out of the way.
    imagesCollapsed: get(LAYOUT_KEYS.imagesCollapsed) !== '0',
  };
}

/** Which of the panels that decide the rest are shown. */
export interface PanelsShown {
  tree: boolean;
  editor: boolean;
  agent: boolean;
  terminal: boolean;
}

/** What follows from the panels shown. */
export interface DerivedVisibility {
  rightColumnHidden: boolean;
  leftGutterHidden: boolean;
  rightGutterHidden: boolean;
  terminalGutterHidden: boolean;
}

/** The right column goes with both of its parts; each gutter goes when a side it sits between goes. */
export function deriveVisibility(shown: PanelsShown): DerivedVisibility {
  const rightColumnHidden = !shown.agent && !shown.terminal;
  return {
    rightColumnHidden,
    leftGutterHidden: !shown.tree,
    rightGutterHidden: rightColumnHidden || !shown.editor,
    terminalGutterHidden: !shown.terminal || !shown.agent,
  };
}

/** The last component of a project path, trailing separators ignored. */
export function displayName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  return trimmed.slice(Math.max(trimmed.lastIndexOf('\\'), trimmed.lastIndexOf('/')) + 1) || trimmed;
}
