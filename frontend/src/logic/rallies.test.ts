import { describe, expect, it } from 'vitest';

import type { FrameEvent, Point, StoredFrameResult } from '../wire';
import { frameResultRow } from './runMessages';
import {
  type BallDetection,
  DEFAULT_RALLY_PARAMS,
  deriveRallies,
  framesFromRows,
  framesFromStored,
  normalizeRallyParams,
  type RallyParams,
  rallyIntervals,
  type SampledFrame,
  StationaryFilter,
} from './rallies';

const FPS = 10;

type Ball = (t: number, i: number) => BallDetection[];

// A moving ball: 9 reference pixels a frame, never back on a spot within seconds.
const moving =
  (from: number, to: number, conf = 0.9): Ball =>
  (t, i) =>
    t >= from - 1e-9 && t <= to + 1e-9 ? [{ cx: 40 + ((i * 9) % 560), cy: 300, conf }] : [];
// A ball lying still (a pixel of jitter, as a detector gives).
const still =
  (from: number, to: number, x = 500, y = 500): Ball =>
  (t, i) =>
    t >= from - 1e-9 && t <= to + 1e-9 ? [{ cx: x + (i % 2), cy: y, conf: 0.95 }] : [];
const both =
  (...balls: Ball[]): Ball =>
  (t, i) =>
    balls.flatMap((b) => b(t, i));

/** Frames sampled at FPS over `seconds`, with the detections of `ball`. */
function clip(seconds: number, ball: Ball): SampledFrame[] {
  const frames: SampledFrame[] = [];
  for (let i = 0; i * (1 / FPS) < seconds - 1e-9; i++) {
    const t = i / FPS;
    frames.push({ frameIndex: i, timestamp: t, detections: ball(t, i) });
  }
  return frames;
}

const UNPADDED: RallyParams = { ...DEFAULT_RALLY_PARAMS, padBeforeSec: 0, padAfterSec: 0 };
const square = (x0: number, y0: number, x1: number, y1: number): Point[] => [
  { x: x0, y: y0 },
  { x: x1, y: y0 },
  { x: x1, y: y1 },
  { x: x0, y: y1 },
];

describe('deriveRallies', () => {
  const cases: {
    name: string;
    frames: SampledFrame[];
    params?: Partial<RallyParams>;
    area?: Point[] | null;
    duration?: number | null;
    expected: [number, number][];
  }[] = [
    { name: 'no frames, no rally', frames: [], expected: [] },
    { name: 'a lone detection is ignored', frames: clip(10, moving(5, 5)), expected: [] },
    { name: 'play shorter than the minimum does not start a rally', frames: clip(10, moving(3, 3.8)), expected: [] },
    { name: 'sustained play spans its first to its last play frame', frames: clip(10, moving(2, 6)), expected: [[2, 6]] },
    {
      name: 'a short gap is bridged',
      frames: clip(12, both(moving(2, 5), moving(6.5, 9))),
      expected: [[2, 9]],
    },
    {
      name: 'a gap of exactly the maximum is bridged',
      frames: clip(12, both(moving(2, 5), moving(7, 9))),
      expected: [[2, 9]],
    },
    {
      name: 'a gap longer than the maximum ends the rally',
      frames: clip(12, both(moving(2, 5), moving(7.1, 10))),
      expected: [
        [2, 5],
        [7.1, 10],
      ],
    },
    {
      name: 'a lone detection within the gap of a rally joins it',
      frames: clip(12, both(moving(0.5, 0.5), moving(2, 6))),
      expected: [[0.5, 6]],
    },
    {
      name: 'detections below the confidence threshold are no play',
      frames: clip(10, moving(2, 6, 0.45)),
      expected: [],
    },
    {
      name: 'a detection at exactly the threshold is play',
      frames: clip(10, moving(2, 6, 0.7)),
      params: { minConf: 0.7 },
      expected: [[2, 6]],
    },
    {
      name: 'a raised threshold drops what the default keeps',
      frames: clip(10, moving(2, 6, 0.6)),
      params: { minConf: 0.7 },
      expected: [],
    },
    {
      name: 'a ball lying still is no play',
      frames: clip(10, still(1, 9)),
      expected: [],
    },
    {
      name: 'a still ball counts when stationary balls are not ignored',
      frames: clip(10, still(1, 9)),
      params: { ignoreStationary: false },
      expected: [[1, 9]],
    },
    {
      name: 'a still ball beside a moving one does not hide the play',
      frames: clip(10, both(still(0, 10), moving(3, 7))),
      expected: [[3, 7]],
    },
    {
      name: 'a still ball between rallies does not bridge them',
      frames: clip(16, both(moving(1, 4), still(4.1, 10), moving(10.5, 14))),
      expected: [
        [1, 4.4],
        [10.5, 14],
      ],
    },
    {
      name: 'play outside the area is no play',
      frames: clip(10, moving(2, 6)),
      area: square(0, 400, 640, 640),
      expected: [],
    },
    {
      name: 'play inside the area counts',
      frames: clip(10, moving(2, 6)),
      area: square(0, 200, 640, 400),
      expected: [[2, 6]],
    },
    {
      name: 'an area of three points is no area',
      frames: clip(10, moving(2, 6)),
      area: [
        { x: 0, y: 400 },
        { x: 640, y: 400 },
        { x: 640, y: 640 },
      ],
      expected: [[2, 6]],
    },
    {
      name: 'padding extends both ends',
      frames: clip(20, moving(5, 9)),
      params: { padBeforeSec: 1.5, padAfterSec: 0.5 },
      duration: 20,
      expected: [[3.5, 9.5]],
    },
    {
      name: 'padding is clamped at the start of the video',
      frames: clip(10, moving(0.3, 4)),
      params: { padBeforeSec: 1, padAfterSec: 1 },
      duration: 10,
      expected: [[0, 5]],
    },
    {
      name: 'padding is clamped at the end of the video',
      frames: clip(10, moving(6, 9.9)),
      params: { padBeforeSec: 1, padAfterSec: 1 },
      duration: 10,
      expected: [[5, 10]],
    },
    {
      name: 'without a known duration only the start clamps',
      frames: clip(10, moving(6, 9.9)),
      params: { padBeforeSec: 1, padAfterSec: 1 },
      duration: null,
      expected: [[5, 10.9]],
    },
    {
      name: 'rallies whose padding overlaps merge',
      frames: clip(20, both(moving(2, 5), moving(7.5, 10))),
      params: { padBeforeSec: 1.5, padAfterSec: 1.5 },
      duration: 20,
      expected: [[0.5, 11.5]],
    },
    {
      name: 'rallies whose padding touches merge',
      frames: clip(20, both(moving(2, 5), moving(8, 10))),
      params: { padBeforeSec: 1.5, padAfterSec: 1.5 },
      duration: 20,
      expected: [[0.5, 11.5]],
    },
    {
      name: 'rallies apart after padding stay apart',
      frames: clip(20, both(moving(2, 5), moving(8.1, 10.5))),
      params: { padBeforeSec: 1.5, padAfterSec: 1.5 },
      duration: 20,
      expected: [
        [0.5, 6.5],
        [6.6, 12],
      ],
    },
    {
      name: 'a rally with less play than the minimum is dropped',
      frames: clip(20, both(moving(2, 3.5), moving(10, 15))),
      expected: [[10, 15]],
    },
    {
      name: 'two short rallies merged by padding are measured together',
      frames: clip(20, both(moving(2, 3.2), moving(5.5, 6.7))),
      params: { padBeforeSec: 1.5, padAfterSec: 1.5 },
      duration: 20,
      expected: [[0.5, 8.2]],
    },
  ];

  it.each(cases)('$name', ({ frames, params, area, duration, expected }) => {
    const rallies = deriveRallies(frames, { ...UNPADDED, ...params }, area ?? null, duration === undefined ? 60 : duration);
    expect(rallies.map((r) => [r.start, r.end])).toHaveLength(expected.length);
    rallies.forEach((rally, k) => {
      expect(rally.start).toBeCloseTo(expected[k]![0], 6);
      expect(rally.end).toBeCloseTo(expected[k]![1], 6);
    });
  });

  it('gives the same intervals whatever the order of the frames and repeated rows', () => {
    const frames = clip(30, both(moving(2, 6), still(8, 12), moving(15, 22), moving(26, 26)));
    const expected = deriveRallies(frames, DEFAULT_RALLY_PARAMS, null, 30);
    const shuffled = [...frames].reverse();
    const repeated = [...frames.slice(0, 100), ...frames.slice(60, 120), ...frames.slice(100)];
    expect(expected).toHaveLength(2);
    expect(deriveRallies(shuffled, DEFAULT_RALLY_PARAMS, null, 30)).toEqual(expected);
    expect(deriveRallies(repeated, DEFAULT_RALLY_PARAMS, null, 30)).toEqual(expected);
  });

  it('reads stored rows: a row without a ball or a position is no detection', () => {
    const row = (frame_index: number, has_ball: boolean, pos_x: number | null): StoredFrameResult => ({
      id: frame_index + 1,
      project_id: 'p',
      frame_index,
      timestamp: frame_index / FPS,
      has_ball,
      conf: has_ball ? 0.9 : null,
      pos_x,
      pos_y: 300,
      detections_json: null,
      preview_b64: null,
    });
    const rows = Array.from({ length: 50 }, (_, i) => row(i, i >= 10 && i <= 40, i * 9));
    rows[20] = row(20, true, null);
    const frames = framesFromStored(rows);
    expect(frames[5]!.detections).toEqual([]);
    expect(frames[20]!.detections).toEqual([]);
    expect(frames[30]!.detections).toEqual([{ cx: 270, cy: 300, conf: 0.9 }]);
    expect(rallyIntervals(deriveRallies(frames, UNPADDED, null, 5))).toEqual([{ start: 1, end: 4 }]);
  });
});

describe('live and reloaded derivations', () => {
  it('give the same rallies from the rows a run stores as from those read back', () => {
    const area = square(0, 100, 640, 540);
    const ball = both(moving(2, 7), still(9.5, 14, 200, 200), moving(16, 24));
    const events: FrameEvent[] = clip(30, ball).map((f) => ({
      frameIdx: f.frameIndex,
      timestamp: f.timestamp,
      // A confident false detection outside the area in every frame.
      detections: [{ cx: 600, cy: 600, conf: 0.99, area: 30, x1: 597, y1: 597, x2: 603, y2: 603 }, ...f.detections.map((d) => ({ ...d, area: 40, x1: d.cx - 3, y1: d.cy - 3, x2: d.cx + 3, y2: d.cy + 3 }))],
      timings: {},
      log: '',
    }));
    const rows = events.map((e) => frameResultRow(e, area));
    const stored: StoredFrameResult[] = rows.map((r, k) => ({
      id: k + 1,
      project_id: 'p',
      frame_index: r.frameIndex,
      timestamp: r.timestamp,
      has_ball: r.hasBall,
      conf: r.conf,
      pos_x: r.posX,
      pos_y: r.posY,
      detections_json: null,
      preview_b64: null,
    }));
    const live = deriveRallies(framesFromRows(rows), DEFAULT_RALLY_PARAMS, area, 30);
    expect(live.map((r) => [r.start, r.end])).toEqual([
      [1, 8],
      [15, 25],
    ]);
    expect(deriveRallies(framesFromStored(stored), DEFAULT_RALLY_PARAMS, area, 30)).toEqual(live);
  });
});

describe('StationaryFilter', () => {
  const d = (cx: number, cy: number, conf = 0.9): BallDetection => ({ cx, cy, conf });

  it.each([
    { name: 'four hits are active, the fifth is stationary', times: [0, 0.1, 0.2, 0.3, 0.4, 0.5], active: [true, true, true, true, false, false], ignored: 2 },
    { name: 'a pause longer than the keep-alive forgets the spot', times: [0, 0.1, 0.2, 0.3, 3.3], active: [true, true, true, true, true], ignored: 0 },
    { name: 'a pause of exactly the keep-alive keeps it', times: [0, 0.1, 0.2, 0.3, 2.3], active: [true, true, true, true, false], ignored: 1 },
  ])('$name', ({ times, active, ignored }) => {
    const filter = new StationaryFilter(null, 2, 0.5, true);
    expect(times.map((t, i) => filter.observe([d(100 + (i % 3), 100)], t))).toEqual(active);
    expect(filter.ignored).toBe(ignored);
  });

  it.each([
    { name: 'a distance of exactly 6 is the same spot', second: d(106, 100), sameSpot: true },
    { name: 'a distance above 6 is a new spot', second: d(106.001, 100), sameSpot: false },
  ])('$name', ({ second, sameSpot }) => {
    const filter = new StationaryFilter(null, 2, 0.5, true);
    for (let i = 0; i < 4; i++) filter.observe([d(100, 100)], i * 0.1);
    expect(filter.observe([second], 0.4)).toBe(!sameSpot);
  });

  it('counts two detections on one spot in one frame as two hits', () => {
    const filter = new StationaryFilter(null, 2, 0.5, true);
    expect(filter.observe([d(10, 10), d(11, 10)], 0)).toBe(true);
    expect(filter.observe([d(10, 10), d(10, 11)], 0.1)).toBe(true);
    expect(filter.observe([d(10, 10)], 0.2)).toBe(false);
    expect(filter.ignored).toBe(1);
  });

  it('finds a frame with a stationary and a fresh detection active', () => {
    const filter = new StationaryFilter(null, 2, 0.5, true);
    for (let i = 0; i < 5; i++) filter.observe([d(10, 10)], i * 0.1);
    expect(filter.observe([d(10, 10), d(300, 300)], 0.5)).toBe(true);
  });

  it('takes a detection at exactly the minimum confidence and drops one below it', () => {
    const filter = new StationaryFilter(null, 2, 0.6, true);
    expect(filter.observe([d(10, 10, 0.6)], 0)).toBe(true);
    expect(filter.observe([d(200, 10, 0.59)], 0.1)).toBe(false);
    expect(filter.observe([d(300, 10, Number.NaN)], 0.2)).toBe(false);
  });

  it('never counts detections outside a 4-point area, and ignores a 3-point one', () => {
    const area = square(0, 0, 100, 100);
    const filter = new StationaryFilter(area, 2, 0.5, true);
    for (let i = 0; i < 6; i++) expect(filter.observe([d(200, 200)], i * 0.1)).toBe(false);
    expect(filter.ignored).toBe(0);
    const triangle = new StationaryFilter(area.slice(0, 3), 2, 0.5, true);
    expect(triangle.observe([d(200, 200)], 0)).toBe(true);
  });

  it('keeps at most 64 spots, dropping the oldest', () => {
    const filter = new StationaryFilter(null, 100, 0.5, true);
    for (let i = 0; i < 4; i++) filter.observe([d(0, 0)], 0);
    for (let k = 1; k <= 64; k++) filter.observe([d(k * 10, 500)], 0);
    // The first spot is gone: its place starts counting again.
    expect(filter.observe([d(0, 0)], 0)).toBe(true);
  });

  it('when disabled only filters by area and confidence', () => {
    const filter = new StationaryFilter(null, 2, 0.5, false);
    for (let i = 0; i < 8; i++) expect(filter.observe([d(10, 10)], i * 0.1)).toBe(true);
    expect(filter.observe([], 1)).toBe(false);
    expect(filter.ignored).toBe(0);
  });
});

describe('normalizeRallyParams', () => {
  it('replaces missing, negative and non-finite values by the defaults', () => {
    expect(normalizeRallyParams(null)).toEqual(DEFAULT_RALLY_PARAMS);
    expect(
      normalizeRallyParams({ minConf: 0.8, maxGapSec: -1, padBeforeSec: Number.NaN, ignoreStationary: false }),
    ).toEqual({ ...DEFAULT_RALLY_PARAMS, minConf: 0.8, ignoreStationary: false });
  });
});
