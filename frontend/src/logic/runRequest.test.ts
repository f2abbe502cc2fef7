import { describe, expect, it } from 'vitest';

import type { Point, RunRequest } from '../wire';
import { fromReference, letterbox, pointInPolygon, polygonBounds, toReference } from './geometry';
import { buildRunRequest, DEFAULT_ANALYSIS_SETTINGS, resumePointOf, type RunTarget, sampleCount } from './runRequest';

const LANDSCAPE = { width: 1920, height: 1080 };
const PORTRAIT = { width: 1080, height: 1920 };

// The corners of each video, and the court inside them, in video pixels.
const corners = ({ width, height }: { width: number; height: number }): Point[] => [
  { x: 0, y: 0 },
  { x: width, y: 0 },
  { x: width, y: height },
  { x: 0, y: height },
];

describe('the 640 reference space', () => {
  it.each([
    {
      name: '16:9: bars above and below',
      video: LANDSCAPE,
      box: { scale: 1 / 3, padX: 0, padY: 140 },
      reference: [
        { x: 0, y: 140 },
        { x: 640, y: 140 },
        { x: 640, y: 500 },
        { x: 0, y: 500 },
      ],
      centre: { x: 960, y: 540 },
    },
    {
      name: '9:16: bars left and right',
      video: PORTRAIT,
      box: { scale: 1 / 3, padX: 140, padY: 0 },
      reference: [
        { x: 140, y: 0 },
        { x: 500, y: 0 },
        { x: 500, y: 640 },
        { x: 140, y: 640 },
      ],
      centre: { x: 540, y: 960 },
    },
    {
      name: 'a small 4:3 video is scaled up',
      video: { width: 320, height: 240 },
      box: { scale: 2, padX: 0, padY: 80 },
      reference: [
        { x: 0, y: 80 },
        { x: 640, y: 80 },
        { x: 640, y: 560 },
        { x: 0, y: 560 },
      ],
      centre: { x: 160, y: 120 },
    },
  ])('$name', ({ video, box, reference, centre }) => {
    const found = letterbox(video);
    expect(found.scale).toBeCloseTo(box.scale, 12);
    expect(found.padX).toBeCloseTo(box.padX, 9);
    expect(found.padY).toBeCloseTo(box.padY, 9);
    corners(video).forEach((corner, k) => {
      const mapped = toReference(corner, video);
      expect(mapped.x).toBeCloseTo(reference[k]!.x, 9);
      expect(mapped.y).toBeCloseTo(reference[k]!.y, 9);
      const back = fromReference(mapped, video);
      expect(back.x).toBeCloseTo(corner.x, 9);
      expect(back.y).toBeCloseTo(corner.y, 9);
    });
    const middle = toReference(centre, video);
    expect(middle.x).toBeCloseTo(320, 9);
    expect(middle.y).toBeCloseTo(320, 9);
  });

  it('tests points against a polygon like the run does', () => {
    const square = [
      { x: 0, y: 0 },
      { x: 10, y: 0 },
      { x: 10, y: 10 },
      { x: 0, y: 10 },
    ];
    expect(pointInPolygon(5, 5, square)).toBe(true);
    expect(pointInPolygon(15, 5, square)).toBe(false);
    expect(pointInPolygon(5, -1, square)).toBe(false);
    expect(polygonBounds(square)).toEqual({ x: 0, y: 0, width: 10, height: 10 });
    expect(polygonBounds([])).toBeNull();
  });
});

describe('buildRunRequest', () => {
  const court = (video: { width: number; height: number }) =>
    [
      { x: 0.1, y: 0.2 },
      { x: 0.9, y: 0.2 },
      { x: 0.95, y: 0.9 },
      { x: 0.05, y: 0.9 },
    ].map((p) => toReference({ x: p.x * video.width, y: p.y * video.height }, video));

  const target = (overrides: Partial<RunTarget> = {}): RunTarget => ({
    projectId: 'b8c0e1a4-0000-4000-8000-000000000001',
    title: 'Finale',
    videoPath: '/home/anna/Video/finale.mp4',
    durationSec: 10,
    area: null,
    ...overrides,
  });

  it('sends all 17 keys, with null for what the page does not have', () => {
    const request = buildRunRequest(target({ projectId: null, title: null }), DEFAULT_ANALYSIS_SETTINGS);
    expect(Object.keys(request).sort()).toEqual(
      [
        'videoPath',
        'startTime',
        'startFrame',
        'targetFps',
        'durationSec',
        'areaPolygon',
        'drawPreview',
        'cropOnlyWithRoi',
        'idleSampling',
        'idleWindowSec',
        'idleStride',
        'idleIgnoreStatic',
        'idleKeepAliveSec',
        'idleHitMinConf',
        'title',
        'totalFrames',
        'projectId',
      ].sort(),
    );
    expect(request.areaPolygon).toBeNull();
    expect(request.title).toBeNull();
    expect(request.projectId).toBeNull();
    // JSON keeps the nulls: the native reader sees every key.
    expect(JSON.parse(JSON.stringify(request))).toEqual(request);
  });

  it('builds a whole run of a project from the start', () => {
    const expected: RunRequest = {
      videoPath: '/home/anna/Video/finale.mp4',
      startTime: 0,
      startFrame: 0,
      targetFps: 10,
      durationSec: 10,
      areaPolygon: null,
      drawPreview: true,
      cropOnlyWithRoi: false,
      idleSampling: true,
      idleWindowSec: 2,
      idleStride: 4,
      idleIgnoreStatic: true,
      idleKeepAliveSec: 2,
      idleHitMinConf: 0.5,
      title: 'Finale',
      // The sampler adds 0.1 s a hundred times and is still just below 10 s.
      totalFrames: 101,
      projectId: 'b8c0e1a4-0000-4000-8000-000000000001',
    };
    expect(buildRunRequest(target(), DEFAULT_ANALYSIS_SETTINGS)).toEqual(expected);
  });

  it.each([
    {
      name: '16:9',
      video: LANDSCAPE,
      expected: [
        { x: 64, y: 212 },
        { x: 576, y: 212 },
        { x: 608, y: 464 },
        { x: 32, y: 464 },
      ],
    },
    {
      name: '9:16',
      video: PORTRAIT,
      expected: [
        { x: 176, y: 128 },
        { x: 464, y: 128 },
        { x: 482, y: 576 },
        { x: 158, y: 576 },
      ],
    },
  ])('sends the area of a $name video in the reference space', ({ video, expected }) => {
    const request = buildRunRequest(target({ area: court(video) }), { ...DEFAULT_ANALYSIS_SETTINGS, cropOnlyWithRoi: true });
    expect(request.areaPolygon).toHaveLength(4);
    request.areaPolygon!.forEach((p, k) => {
      expect(p.x).toBeCloseTo(expected[k]!.x, 9);
      expect(p.y).toBeCloseTo(expected[k]!.y, 9);
    });
    expect(request.cropOnlyWithRoi).toBe(true);
  });

  it('sends no area, and no crop, for a polygon of fewer than 4 points', () => {
    const request = buildRunRequest(target({ area: court(LANDSCAPE).slice(0, 3) }), {
      ...DEFAULT_ANALYSIS_SETTINGS,
      cropOnlyWithRoi: true,
    });
    expect(request.areaPolygon).toBeNull();
    expect(request.cropOnlyWithRoi).toBe(false);
  });

  it('takes an interrupted run up again after its last stored frame', () => {
    const request = buildRunRequest(target(), DEFAULT_ANALYSIS_SETTINGS, { lastFrameIndex: 41, lastTimestamp: 4.1 });
    expect(request.startFrame).toBe(42);
    expect(request.startTime).toBeCloseTo(4.2, 12);
    expect(request.totalFrames).toBe(101);
  });

  it('finds where stored results stopped, whatever their order', () => {
    const row = (frame_index: number, timestamp: number) => ({
      id: frame_index,
      project_id: 'p',
      frame_index,
      timestamp,
      has_ball: false,
      conf: null,
      pos_x: null,
      pos_y: null,
      detections_json: null,
      preview_b64: null,
    });
    expect(resumePointOf([row(3, 0.3), row(41, 4.1), row(40, 4.0), row(41, 4.1)])).toEqual({ lastFrameIndex: 41, lastTimestamp: 4.1 });
    expect(resumePointOf([])).toBeNull();
  });

  it.each([
    { name: 'an unknown duration', overrides: { durationSec: Number.NaN }, fps: 10 },
    { name: 'an infinite duration', overrides: { durationSec: Infinity }, fps: 10 },
    { name: 'a zero duration', overrides: { durationSec: 0 }, fps: 10 },
    { name: 'a zero sampling rate', overrides: {}, fps: 0 },
  ])('refuses $name', ({ overrides, fps }) => {
    expect(() => buildRunRequest(target(overrides), { ...DEFAULT_ANALYSIS_SETTINGS, targetFps: fps })).toThrow(RangeError);
  });
});

describe('sampleCount', () => {
  it.each([
    { start: 0, end: 10, fps: 30, count: 301 },
    { start: 10, end: 11, fps: 5, count: 6 },
    { start: 0, end: 10, fps: 10, count: 101 },
    { start: 0, end: 0.05, fps: 10, count: 1 },
    { start: 5, end: 5, fps: 10, count: 0 },
    { start: 6, end: 5, fps: 10, count: 0 },
    { start: 0, end: 5, fps: 0, count: 0 },
  ])('counts $count samples from $start to $end s at $fps per second', ({ start, end, fps, count }) => {
    expect(sampleCount(start, end, fps)).toBe(count);
  });
});
