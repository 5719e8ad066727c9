// The page's icons: stroke-only 24 x 24 drawings of the Lucide set, written as inline
// SVG so they take the text colour of the element around them.

import {
  ArrowLeft, ArrowRight, Ban, Bot, ChartNoAxesColumnIncreasing, Check, ChevronDown, ChevronRight, ChevronUp,
  CircleCheck, ClipboardList, Clock, Code, Coins, Copy, Download, File, FilePlus, FileText, Folder, FolderPlus,
  Gauge, Grid3x3, History, Image, Info, Languages, Layers, ListTree, Loader, Lock, Mail, Moon, Paperclip, Pause,
  Pencil, Play, Plug, Plus, RefreshCw, Rocket, Save, Settings, Share2, Shield, Sparkles, Sun, Tag, Terminal, Trash,
  TriangleAlert, User, X, Zap, type IconNode,
} from 'lucide';
import { escapeHtml } from './api.ts';

// The page's names, kept short and stable; the drawings behind them may be renamed upstream.
const ICONS: Readonly<Record<string, IconNode>> = {
  grid: Grid3x3,
  'clipboard-list': ClipboardList,
  code: Code,
  settings: Settings,
  ban: Ban,
  moon: Moon,
  sun: Sun,
  shield: Shield,
  rocket: Rocket,
  pause: Pause,
  play: Play,
  zap: Zap,
  alert: TriangleAlert,
  info: Info,
  folder: Folder,
  'folder-plus': FolderPlus,
  file: File,
  'file-text': FileText,
  'file-plus': FilePlus,
  image: Image,
  bot: Bot,
  plug: Plug,
  plus: Plus,
  terminal: Terminal,
  'list-tree': ListTree,
  x: X,
  check: Check,
  'circle-check': CircleCheck,
  'arrow-right': ArrowRight,
  'arrow-left': ArrowLeft,
  'chevron-right': ChevronRight,
  'chevron-up': ChevronUp,
  'chevron-down': ChevronDown,
  trash: Trash,
  download: Download,
  save: Save,
  pencil: Pencil,
  copy: Copy,
  refresh: RefreshCw,
  history: History,
  layers: Layers,
  sparkles: Sparkles,
  paperclip: Paperclip,
  mail: Mail,
  lock: Lock,
  clock: Clock,
  user: User,
  loader: Loader,
  tag: Tag,
  languages: Languages,
  'share-2': Share2,
  gauge: Gauge,
  'bar-chart': ChartNoAxesColumnIncreasing,
  coins: Coins,
};

/** The names `icon` knows. */
export const ICON_NAMES: readonly string[] = Object.keys(ICONS);

function drawing(node: IconNode): string {
  return node
    .map(([tag, attrs]) => {
      const attributes = Object.entries(attrs)
        .filter(([, value]) => value !== undefined)
        .map(([name, value]) => ` ${name}="${escapeHtml(String(value))}"`)
        .join('');
      return `<${tag}${attributes}/>`;
    })
    .join('');
}

/** The markup of an inline SVG icon of class `ico`, `size` pixels square; an unknown name
 *  gives an empty icon of the same size. */
export function icon(name: string, size = 14): string {
  const node = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : undefined;
  const px = escapeHtml(String(size));
  return (
    `<svg class="ico" width="${px}" height="${px}" viewBox="0 0 24 24" fill="none" stroke="currentColor"` +
    ` stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">` +
    `${node ? drawing(node) : ''}</svg>`
  );
}
