// Editing the play intervals of a project. Every operation returns a new list,
// sorted by start and without overlaps; intervals may touch (a split leaves
// two touching halves). An interval's position in the list is its index in
// the stored intervals_json, which the export's selected indices refer to.

import type { RawInterval } from '../wire';

export interface EditInterval extends RawInterval {
  /** Chosen for the export. */
  selected: boolean;
}

/** The result of an edit and the index of the interval it produced or changed. */
export interface EditResult {
  intervals: EditInterval[];
  index: number;
}

/** No edit makes an interval shorter than this (seconds). */
export const MIN_INTERVAL_SEC = 0.1;

const byStart = (a: EditInterval, b: EditInterval) => a.start - b.start || a.end - b.end;

/**
 * Sorts and merges overlapping intervals (a merged interval is selected when
 * any of its parts was). `keep`, an interval of the input, is followed to its
 * place in the result.
 */
function settle(list: readonly EditInterval[], keep?: EditInterval): EditResult {
  const sorted = [...list].sort(byStart);
  const result: EditInterval[] = [];
  let index = -1;
  for (const item of sorted) {
    const last = result[result.length - 1];
    if (last && item.start < last.end) {
      last.end = Math.max(last.end, item.end);
      last.selected = last.selected || item.selected;
    } else {
      result.push({ ...item });
    }
    if (item === keep) index = result.length - 1;
  }
  return { intervals: result, index };
}

function clampTime(time: number, duration: number | null): number {
  const upper = duration !== null && Number.isFinite(duration) && duration > 0 ? duration : Infinity;
  return Math.min(Math.max(time, 0), upper);
}

/** The index of the interval that holds `time` (ends included), or -1. */
export function intervalAt(list: readonly EditInterval[], time: number): number {
  return list.findIndex((i) => time >= i.start && time <= i.end);
}

/** Splits the interval under `time` in two; null when no interval has room for a split there. */
export function splitAt(list: readonly EditInterval[], time: number): EditResult | null {
  const index = list.findIndex((i) => time - i.start >= MIN_INTERVAL_SEC && i.end - time >= MIN_INTERVAL_SEC);
  if (index < 0) return null;
  const target = list[index]!;
  const intervals = list.map((i) => ({ ...i }));
  intervals.splice(index, 1, { ...target, end: time }, { ...target, start: time });
  return { intervals, index };
}

/**
 * Merges the intervals at `indices` into one from the earliest start to the
 * latest end; intervals between them are taken in too. Null with fewer than
 * two valid indices.
 */
export function mergeIntervals(list: readonly EditInterval[], indices: readonly number[]): EditResult | null {
  const valid = [...new Set(indices)].filter((i) => Number.isInteger(i) && i >= 0 && i < list.length);
  if (valid.length < 2) return null;
  const chosen = valid.map((i) => list[i]!);
  const start = Math.min(...chosen.map((i) => i.start));
  const end = Math.max(...chosen.map((i) => i.end));
  const covered = list.filter((i) => i.start < end && i.end > start);
  const merged: EditInterval = { start, end, selected: covered.some((i) => i.selected) };
  return settle([...list.filter((i) => !covered.includes(i)), merged], merged);
}

/**
 * Moves one end of an interval to `time`, clamped to the video and kept at
 * least MIN_INTERVAL_SEC from the other end. An end moved past a neighbour's
 * edge takes that neighbour in: the two become one interval.
 */
export function moveEdge(
  list: readonly EditInterval[],
  index: number,
  edge: 'start' | 'end',
  time: number,
  duration: number | null,
): EditResult | null {
  const target = list[index];
  if (!target || !Number.isFinite(time)) return null;
  const t = clampTime(time, duration);
  const moved: EditInterval =
    edge === 'start'
      ? { ...target, start: Math.max(0, Math.min(t, target.end - MIN_INTERVAL_SEC)) }
      : { ...target, end: Math.max(t, target.start + MIN_INTERVAL_SEC) };
  if (moved.end - moved.start < MIN_INTERVAL_SEC) return null;
  const others = list.filter((_, i) => i !== index);
  return settle([...others, moved], moved);
}

export function deleteInterval(list: readonly EditInterval[], index: number): EditInterval[] {
  return list.filter((_, i) => i !== index).map((i) => ({ ...i }));
}

/**
 * Adds a selected interval of up to `length` seconds from `at`, in the free
 * time there: it never takes in a neighbour, so it ends where the next
 * interval starts. Near the video's end it starts earlier to keep its length,
 * but not before the previous interval's end. Null when there is no free time
 * at `at` (inside an interval, or a gap shorter than MIN_INTERVAL_SEC).
 */
export function addInterval(
  list: readonly EditInterval[],
  at: number,
  length: number,
  duration: number | null,
): EditResult | null {
  if (!Number.isFinite(at) || !(length > 0)) return null;
  const t = clampTime(at, duration);
  if (list.some((i) => t >= i.start && t < i.end)) return null;
  const before = list.filter((i) => i.end <= t).reduce((m, i) => Math.max(m, i.end), 0);
  const after = list.filter((i) => i.start > t).reduce((m, i) => Math.min(m, i.start), Infinity);
  const videoEnd = clampTime(Infinity, duration);
  const end = Math.min(t + length, after, videoEnd);
  const start = end === videoEnd ? Math.max(before, Math.min(t, end - length)) : t;
  if (!Number.isFinite(end) || end - start < MIN_INTERVAL_SEC) return null;
  const added: EditInterval = { start, end, selected: true };
  return settle([...list, added], added);
}

export function setSelected(list: readonly EditInterval[], index: number, selected: boolean): EditInterval[] {
  return list.map((i, k) => (k === index ? { ...i, selected } : { ...i }));
}

export function setAllSelected(list: readonly EditInterval[], selected: boolean): EditInterval[] {
  return list.map((i) => ({ ...i, selected }));
}

/** The export's selected indices: positions of the chosen intervals, in list order. */
export function selectedIndices(list: readonly EditInterval[]): number[] {
  return list.flatMap((i, k) => (i.selected ? [k] : []));
}

/** How many are chosen, for a "select all" box: none, some (its mixed state) or all. */
export function selectionState(list: readonly EditInterval[]): 'none' | 'some' | 'all' {
  const chosen = list.filter((i) => i.selected).length;
  return chosen === 0 ? 'none' : chosen === list.length ? 'all' : 'some';
}

/** Total length in seconds, of the selected intervals only unless `all`. */
export function totalLength(list: readonly EditInterval[], all = false): number {
  return list.reduce((sum, i) => sum + (all || i.selected ? Math.max(0, i.end - i.start) : 0), 0);
}

/** Derived intervals as editable ones, all selected. */
export function fromRaw(list: readonly RawInterval[]): EditInterval[] {
  return settle(list.map((i) => ({ start: i.start, end: i.end, selected: true }))).intervals;
}

/**
 * Reads an intervals_json text: objects with "start" and "end" (and
 * "selected", true when missing) or [start, end] pairs, as the export reads
 * them. Elements that are no interval are skipped; a text that is no list
 * gives null.
 */
export function parseIntervals(text: string | null): EditInterval[] | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(value)) return null;
  const list: EditInterval[] = [];
  for (const item of value) {
    let start: unknown, end: unknown;
    let selected = true;
    if (Array.isArray(item) && item.length === 2) {
      [start, end] = item;
    } else if (item !== null && typeof item === 'object') {
      const record = item as Record<string, unknown>;
      ({ start, end } = record);
      if (record.selected === false) selected = false;
    }
    if (typeof start === 'number' && typeof end === 'number' && Number.isFinite(start) && Number.isFinite(end) && end > start) {
      list.push({ start, end, selected });
    }
  }
  return settle(list).intervals;
}

/** The intervals_json text of a list: the export reads "start" and "end" and skips "selected". */
export function serializeIntervals(list: readonly EditInterval[]): string {
  return JSON.stringify(list.map(({ start, end, selected }) => ({ start, end, selected })));
}
