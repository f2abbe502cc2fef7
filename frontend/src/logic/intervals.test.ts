import { describe, expect, it } from 'vitest';

import {
  addInterval,
  deleteInterval,
  type EditInterval,
  fromRaw,
  intervalAt,
  mergeIntervals,
  moveEdge,
  parseIntervals,
  selectedIndices,
  selectionState,
  serializeIntervals,
  setAllSelected,
  setSelected,
  splitAt,
  totalLength,
} from './intervals';

const on = (start: number, end: number): EditInterval => ({ start, end, selected: true });
const off = (start: number, end: number): EditInterval => ({ start, end, selected: false });
const spans = (list: readonly EditInterval[]) => list.map((i) => [i.start, i.end]);

// Three rallies of a 60 s video.
const THREE = [on(2, 8), off(12, 20), on(30, 40)];

describe('splitAt', () => {
  it.each([
    { name: 'inside an interval', time: 5, expected: [[2, 5], [5, 8], [12, 20], [30, 40]], index: 0 },
    { name: 'in the last interval', time: 31, expected: [[2, 8], [12, 20], [30, 31], [31, 40]], index: 2 },
  ])('splits $name into two touching halves', ({ time, expected, index }) => {
    const result = splitAt(THREE, time)!;
    expect(spans(result.intervals)).toEqual(expected);
    expect(result.index).toBe(index);
  });

  it('keeps the selection on both halves', () => {
    const result = splitAt(THREE, 15)!;
    expect(result.intervals.map((i) => i.selected)).toEqual([true, false, false, true]);
  });

  it.each([
    { name: 'between intervals', time: 10 },
    { name: 'on an end', time: 8 },
    { name: 'too close to an end', time: 8 - 0.05 },
  ])('does nothing $name', ({ time }) => {
    expect(splitAt(THREE, time)).toBeNull();
  });
});

describe('mergeIntervals', () => {
  it('merges two neighbours into one from the first start to the last end, selected if any was', () => {
    const result = mergeIntervals(THREE, [0, 1])!;
    expect(spans(result.intervals)).toEqual([
      [2, 20],
      [30, 40],
    ]);
    expect(result.intervals[0]!.selected).toBe(true);
    expect(result.index).toBe(0);
  });

  it('takes in the intervals between the merged ones', () => {
    const result = mergeIntervals(THREE, [2, 0])!;
    expect(spans(result.intervals)).toEqual([[2, 40]]);
  });

  it('merges the halves of a split back into the original', () => {
    const halves = splitAt(THREE, 5)!.intervals;
    expect(mergeIntervals(halves, [0, 1])!.intervals).toEqual(THREE);
  });

  it.each([
    { name: 'one index', indices: [1] },
    { name: 'a repeated index', indices: [1, 1] },
    { name: 'an index out of range', indices: [1, 3] },
  ])('refuses $name', ({ indices }) => {
    expect(mergeIntervals(THREE, indices)).toBeNull();
  });
});

describe('moveEdge', () => {
  it.each([
    { name: 'the start earlier', index: 1, edge: 'start', time: 10, expected: [[2, 8], [10, 20], [30, 40]], at: 1 },
    { name: 'the end later', index: 1, edge: 'end', time: 25, expected: [[2, 8], [12, 25], [30, 40]], at: 1 },
    { name: 'the end to touch its neighbour', index: 0, edge: 'end', time: 12, expected: [[2, 12], [12, 20], [30, 40]], at: 0 },
    {
      name: 'the end past the neighbour\'s start: they become one',
      index: 0,
      edge: 'end',
      time: 15,
      expected: [[2, 20], [30, 40]],
      at: 0,
    },
    {
      name: 'the end past the whole neighbour: it is taken in',
      index: 0,
      edge: 'end',
      time: 25,
      expected: [[2, 25], [30, 40]],
      at: 0,
    },
    {
      name: 'the start back past two neighbours',
      index: 2,
      edge: 'start',
      time: 1,
      expected: [[1, 40]],
      at: 0,
    },
    { name: 'the start before the video', index: 0, edge: 'start', time: -3, expected: [[0, 8], [12, 20], [30, 40]], at: 0 },
    { name: 'the end after the video', index: 2, edge: 'end', time: 75, expected: [[2, 8], [12, 20], [30, 60]], at: 2 },
    {
      name: 'the start past its own end: it stops short of it',
      index: 1,
      edge: 'start',
      time: 50,
      expected: [[2, 8], [19.9, 20], [30, 40]],
      at: 1,
    },
  ] as const)('moves $name', ({ index, edge, time, expected, at }) => {
    const result = moveEdge(THREE, index, edge, time, 60)!;
    expect(result.intervals.map((i) => [i.start, i.end].map((v) => Math.round(v * 1000) / 1000))).toEqual(expected);
    expect(result.index).toBe(at);
  });

  it('keeps the merged interval selected when either part was', () => {
    const result = moveEdge(THREE, 1, 'end', 35, 60)!;
    expect(result.intervals).toEqual([on(2, 8), on(12, 40)]);
  });

  it('refuses an interval that does not exist', () => {
    expect(moveEdge(THREE, 3, 'end', 50, 60)).toBeNull();
    expect(moveEdge(THREE, 0, 'end', Number.NaN, 60)).toBeNull();
  });
});

describe('adding, deleting and selecting', () => {
  // THREE: [2, 8], [12, 20], [30, 40] in a 60 s video; the new interval is 5 s long at most.
  it.each([
    ['fills a free stretch from the playhead', 22, [22, 27]],
    ['stops at the next interval instead of merging with it', 27, [27, 30]],
    ['ends where the next begins, however close the playhead is', 10.5, [10.5, 12]],
    ['starts earlier at the video\'s end, never before the previous interval', 58, [55, 60]],
    ['fills a gap shorter than its length', 8, [8, 12]],
  ] as const)('%s', (_, at, span) => {
    const result = addInterval(THREE, at, 5, 60)!;
    expect(result.intervals).toHaveLength(4);
    expect(spans([result.intervals[result.index]!])).toEqual([span]);
    expect(result.intervals[result.index]!.selected).toBe(true);
    expect(spans(result.intervals.filter((_, i) => i !== result.index))).toEqual(spans(THREE));
  });

  it.each([
    ['inside an interval', 15],
    ['at an interval\'s start', 12],
    ['in a gap too short for an interval', 11.95],
  ] as const)('adds nothing %s', (_, at) => {
    const tight = [...THREE.slice(0, 1), { start: 8.5, end: 11.95, selected: true }, ...THREE.slice(1)];
    expect(addInterval(at === 11.95 ? tight : THREE, at, 5, 60)).toBeNull();
  });

  it('deletes one interval', () => {
    expect(spans(deleteInterval(THREE, 1))).toEqual([
      [2, 8],
      [30, 40],
    ]);
  });

  it('gives the selected indices in list order and the selected length', () => {
    expect(selectedIndices(THREE)).toEqual([0, 2]);
    expect(totalLength(THREE)).toBe(16);
    expect(totalLength(THREE, true)).toBe(24);
    expect(selectedIndices(setSelected(THREE, 1, true))).toEqual([0, 1, 2]);
    expect(selectedIndices(setAllSelected(THREE, false))).toEqual([]);
  });

  it.each([
    ['none', setAllSelected(THREE, false)],
    ['some', THREE],
    ['all', setAllSelected(THREE, true)],
    ['none', []],
  ] as const)('a "select all" box shows %s chosen', (state, list) => {
    expect(selectionState(list)).toBe(state);
  });

  it('finds the interval under a time', () => {
    expect([1, 2, 10, 20, 35].map((t) => intervalAt(THREE, t))).toEqual([-1, 0, -1, 1, 2]);
  });

  it('never changes the list it was given', () => {
    const copy = structuredClone(THREE);
    splitAt(THREE, 5);
    mergeIntervals(THREE, [0, 1]);
    moveEdge(THREE, 0, 'end', 25, 60);
    addInterval(THREE, 9, 11, 60);
    deleteInterval(THREE, 0);
    setSelected(THREE, 0, false);
    expect(THREE).toEqual(copy);
  });
});

describe('stored intervals', () => {
  it('reads back what it writes, selection included', () => {
    expect(parseIntervals(serializeIntervals(THREE))).toEqual(THREE);
  });

  it('writes the start and end the export reads', () => {
    expect(JSON.parse(serializeIntervals([off(1.5, 3)]))).toEqual([{ start: 1.5, end: 3, selected: false }]);
  });

  it.each([
    { name: 'pairs and objects without selection', text: '[[3.5, 7], {"start": 10, "end": 12}]', expected: [on(3.5, 7), on(10, 12)] },
    { name: 'an unsorted, overlapping list', text: '[{"start": 10, "end": 14}, {"start": 1, "end": 2}, {"start": 12, "end": 16}]', expected: [on(1, 2), on(10, 16)] },
    { name: 'elements that are no interval', text: '[null, {"start": 5}, [1], {"start": "1", "end": 2}, {"start": 4, "end": 3}, [8, 9]]', expected: [on(8, 9)] },
    { name: 'an empty list', text: '[]', expected: [] },
  ])('reads $name', ({ text, expected }) => {
    expect(parseIntervals(text)).toEqual(expected);
  });

  it.each([null, 'abc', '{"start": 1, "end": 2}', 'null'])('reads %j as no list', (text) => {
    expect(parseIntervals(text)).toBeNull();
  });

  it('turns derived intervals into selected, sorted ones', () => {
    expect(fromRaw([{ start: 5, end: 6 }, { start: 1, end: 2 }])).toEqual([on(1, 2), on(5, 6)]);
  });
});
