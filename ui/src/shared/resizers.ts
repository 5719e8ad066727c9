// Gutters that resize a panel by dragging: a column splitter between side-by-side panels and a
// row resizer above a panel of a column. Sizes are kept in the page's local storage, written
// once when a drag ends. The bounds are pure functions so they can be checked without a layout.

import { disposable, type Disposable } from './lifetime.ts';

/** Narrowest a resizable column may get. */
export const MIN_COLUMN_WIDTH = 120;
/** Room kept for a shown file panel while a column grows. */
export const FILE_PANEL_RESERVE = 160;
/** Room kept for the two column gutters. */
export const GUTTERS_RESERVE = 12;
/** Lowest a resizable row may get. */
export const MIN_ROW_HEIGHT = 80;
/** Room kept above a growing row for what shares its container. */
export const ROW_CONTAINER_RESERVE = 120 + 6;

/** What bounds a column while it is dragged. */
export interface ColumnRoom {
  /** Width of the row of panels. */
  bodyWidth: number;
  fileShown: boolean;
  otherHidden: boolean;
  otherWidth: number;
  /** Width of the row's other fixed panels that are shown (neither gutters nor the three above). */
  fixedWidth: number;
}

/** The widest the dragged column may get. */
export function columnUpperBound(room: ColumnRoom): number {
  const fileReserve = room.fileShown ? FILE_PANEL_RESERVE : 0;
  // With the file panel hidden, the other column keeps only its minimum: it grows back on its own.
  const otherReserve = room.otherHidden ? 0 : room.fileShown ? room.otherWidth : MIN_COLUMN_WIDTH;
  return Math.max(MIN_COLUMN_WIDTH, room.bodyWidth - otherReserve - fileReserve - room.fixedWidth - GUTTERS_RESERVE);
}

/** The column's width after the pointer moved `dx` from where the drag started. */
export function draggedColumnWidth(startWidth: number, dx: number, side: 'left' | 'right', upper: number): number {
  const wanted = side === 'left' ? startWidth + dx : startWidth - dx;
  return Math.min(Math.max(wanted, MIN_COLUMN_WIDTH), upper);
}

/** The row's height after the pointer moved `dy` from where the drag started; dragging up makes
 *  the panel below the gutter taller. */
export function draggedRowHeight(startHeight: number, dy: number, containerHeight: number): number {
  const upper = Math.max(MIN_ROW_HEIGHT, containerHeight - ROW_CONTAINER_RESERVE);
  return Math.min(Math.max(startHeight - dy, MIN_ROW_HEIGHT), upper);
}

const width = (element: Element): number => element.getBoundingClientRect().width;
const height = (element: Element): number => element.getBoundingClientRect().height;
const hidden = (element: Element): boolean => element.classList.contains('collapsed');

function storeSize(key: string, value: number): void {
  try {
    localStorage.setItem(key, String(Math.round(value)));
  } catch {
    // Presentation state only: a full or refused storage loses the size, nothing else.
  }
}

// One drag at a time: page cursor and selection are taken over until the button is released.
function startDrag(
  down: MouseEvent,
  cursor: string,
  move: (event: MouseEvent) => void,
  end: () => void,
): () => void {
  down.preventDefault();
  const body = document.body;
  const previousCursor = body.style.cursor;
  const previousSelect = body.style.userSelect;
  body.style.cursor = cursor;
  body.style.userSelect = 'none';
  const up = (): void => {
    stop();
    end();
  };
  function stop(): void {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    body.style.cursor = previousCursor;
    body.style.userSelect = previousSelect;
  }
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
  return stop;
}

/** Parts of a column splitter. */
export interface ColumnSplitter {
  gutter: HTMLElement;
  /** The column the drag resizes. */
  panel: HTMLElement;
  /** Which side of the file panel the column sits on. */
  side: 'left' | 'right';
  /** The row holding every column. */
  body: HTMLElement;
  /** The column on the other side of the file panel. */
  other: HTMLElement;
  filePanel: HTMLElement;
  /** Where the width is kept. */
  storageKey: string;
  after?: () => void;
}

/** Lets the gutter resize its column. Disposing removes the listeners, a drag under way included. */
export function attachColumnSplitter(parts: ColumnSplitter): Disposable {
  const { gutter, panel, side, body, other, filePanel } = parts;
  let stopDrag: (() => void) | null = null;
  const down = (event: MouseEvent): void => {
    if (event.button !== 0) return;
    const startX = event.clientX;
    const startWidth = width(panel);
    stopDrag = startDrag(
      event,
      'col-resize',
      (move) => {
        // Panels that keep their own width beside the three that share the row (the
        // recurring-task list) need their room too, or the file panel gets squeezed.
        const fixedWidth = Array.from(body.children)
          .filter((child) => child !== panel && child !== other && child !== filePanel && !child.classList.contains('gutter'))
          .filter((child) => !hidden(child))
          .reduce((sum, child) => sum + width(child), 0);
        const upper = columnUpperBound({
          bodyWidth: width(body),
          fileShown: !hidden(filePanel),
          otherHidden: hidden(other),
          otherWidth: width(other),
          fixedWidth,
        });
        panel.style.width = `${draggedColumnWidth(startWidth, move.clientX - startX, side, upper)}px`;
      },
      () => {
        stopDrag = null;
        storeSize(parts.storageKey, width(panel));
        parts.after?.();
      },
    );
  };
  gutter.addEventListener('mousedown', down);
  return disposable(() => {
    gutter.removeEventListener('mousedown', down);
    stopDrag?.();
  });
}

/** Parts of a row resizer. */
export interface RowResizer {
  gutter: HTMLElement;
  /** The panel below the gutter. */
  panel: HTMLElement;
  /** The column both share. */
  container: HTMLElement;
  storageKey: string;
  after?: () => void;
}

/** Lets the gutter resize the panel below it. Disposing removes the listeners. */
export function attachRowResizer(parts: RowResizer): Disposable {
  const { gutter, panel, container } = parts;
  let stopDrag: (() => void) | null = null;
  const down = (event: MouseEvent): void => {
    if (event.button !== 0) return;
    const startY = event.clientY;
    const startHeight = height(panel);
    stopDrag = startDrag(
      event,
      'row-resize',
      (move) => {
        panel.style.height = `${draggedRowHeight(startHeight, move.clientY - startY, height(container))}px`;
      },
      () => {
        stopDrag = null;
        storeSize(parts.storageKey, height(panel));
        parts.after?.();
      },
    );
  };
  gutter.addEventListener('mousedown', down);
  return disposable(() => {
    gutter.removeEventListener('mousedown', down);
    stopDrag?.();
  });
}
