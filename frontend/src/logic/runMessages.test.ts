import { describe, expect, it } from 'vitest';

import type { Detection, FrameEvent, RecoveredJournal } from '../wire';
import {
  closingOf,
  frameResultRow,
  parseRunEvent,
  previewBlob,
  previewDataUrl,
  readFrameEvent,
  readRecoveredJournal,
  readRunEvent,
} from './runMessages';

// A frame as the delivery thread writes it (keys in sorted order).
const FRAME_TEXT =
  '{"detections":[{"area":41.0,"conf":0.93,"cx":320.0,"cy":320.0,"pass":"full","x1":317.0,"x2":323.0,"y1":317.0,"y2":323.0}],' +
  '"frameIdx":15,"log":"[00:00:01.5] frame 15: 1 det, 0.930@(320,320)/full [full 12.3ms]","previewJpeg":"/9j/4AAQ",' +
  '"timestamp":1.5,"timings":{"delivery":0.4,"preview":3.1,"runFull":12.3}}';

const detection = (cx: number, cy: number, conf: number): Detection => ({
  cx,
  cy,
  conf,
  area: 40,
  x1: cx - 3,
  y1: cy - 3,
  x2: cx + 3,
  y2: cy + 3,
});

describe('parseRunEvent', () => {
  it.each([
    { name: 'a log message', raw: '{"lines":["[ENGINE] CPU, 2 sessions","[IDLE] on"],"type":"log"}', expected: { type: 'log', lines: ['[ENGINE] CPU, 2 sessions', '[IDLE] on'] } },
    { name: 'a startError', raw: '{"reason":"cannot open video","stage":"video","type":"startError"}', expected: { type: 'startError', stage: 'video', reason: 'cannot open video' } },
    { name: 'an error', raw: '{"error":"decoder died","type":"error"}', expected: { type: 'error', error: 'decoder died' } },
    { name: 'an ended run', raw: '{"type":"ended"}', expected: { type: 'ended' } },
    { name: 'a stopped run', raw: '{"type":"stopped"}', expected: { type: 'stopped' } },
    { name: 'an interrupted run', raw: '{"reason":"app closing","type":"interrupted"}', expected: { type: 'interrupted', reason: 'app closing' } },
    { name: 'an object as well as its text', raw: { type: 'stopped' }, expected: { type: 'stopped' } },
    { name: 'a log with a line that is no text', raw: { type: 'log', lines: ['a', 5, null, 'b'] }, expected: { type: 'log', lines: ['a', 'b'] } },
  ])('reads $name', ({ raw, expected }) => {
    expect(parseRunEvent(raw)).toEqual(expected);
  });

  it.each([
    { name: 'text that is no JSON', raw: '{"type":' },
    { name: 'an unknown type', raw: '{"type":"progress"}' },
    { name: 'a type in other letter case', raw: '{"type":"Ended"}' },
    { name: 'a message without type', raw: '{"lines":[]}' },
    { name: 'an array', raw: '[{"type":"ended"}]' },
    { name: 'null', raw: null },
  ])('refuses $name', ({ raw }) => {
    expect(parseRunEvent(raw)).toBeNull();
  });

  it('reads a results message with every field of its frames', () => {
    const event = parseRunEvent(`{"frames":[${FRAME_TEXT}],"type":"results"}`);
    expect(event).toEqual({
      type: 'results',
      frames: [
        {
          frameIdx: 15,
          timestamp: 1.5,
          detections: [{ area: 41, conf: 0.93, cx: 320, cy: 320, pass: 'full', x1: 317, x2: 323, y1: 317, y2: 323 }],
          timings: { delivery: 0.4, preview: 3.1, runFull: 12.3 },
          log: '[00:00:01.5] frame 15: 1 det, 0.930@(320,320)/full [full 12.3ms]',
          previewJpeg: '/9j/4AAQ',
        },
      ],
    });
  });

  it('reads a skipped frame: no detections, no preview, only the timings it has', () => {
    const event = parseRunEvent(
      '{"frames":[{"detections":[],"frameIdx":3,"log":"[00:00:00.3] frame 3: skip","timestamp":0.3,"timings":{"delivery":0.01,"frameWait":0.2}}],"type":"results"}',
    );
    expect(event).toEqual({
      type: 'results',
      frames: [{ frameIdx: 3, timestamp: 0.3, detections: [], timings: { delivery: 0.01, frameWait: 0.2 }, log: '[00:00:00.3] frame 3: skip' }],
    });
  });

  it('reads a non-finite number written as null as NaN, and drops frames without index or time', () => {
    const frame = readFrameEvent({
      frameIdx: 1,
      timestamp: 0.1,
      detections: [{ ...detection(10, 10, 0.9), conf: null }, { cx: 1 }],
      timings: { runFull: null },
      log: 'x',
    });
    expect(frame!.detections).toHaveLength(1);
    expect(frame!.detections[0]!.conf).toBeNaN();
    expect(frame!.timings).toEqual({});
    expect(readFrameEvent({ timestamp: 0.1, detections: [] })).toBeNull();
    expect(readFrameEvent({ frameIdx: -1, timestamp: 0.1 })).toBeNull();
    expect(readFrameEvent({ frameIdx: 1.5, timestamp: 0.1 })).toBeNull();
    expect(readFrameEvent({ frameIdx: 1, timestamp: '0.1' })).toBeNull();
  });
});

describe('readRunEvent', () => {
  it.each([
    { name: 'ended', raw: { type: 'ended' }, closing: { kind: 'ended' } },
    { name: 'stopped', raw: { type: 'stopped' }, closing: { kind: 'stopped' } },
    { name: 'interrupted', raw: { type: 'interrupted', reason: 'shutdown' }, closing: { kind: 'interrupted', reason: 'shutdown' } },
    { name: 'error', raw: { type: 'error', error: 'inference failed' }, closing: { kind: 'error', reason: 'inference failed' } },
    {
      name: 'startError, whose reason names its stage',
      raw: { type: 'startError', stage: 'model', reason: 'model file missing' },
      closing: { kind: 'startError', stage: 'model', reason: 'model: model file missing' },
    },
    { name: 'log', raw: { type: 'log', lines: ['a'] }, closing: null },
    { name: 'results', raw: { type: 'results', frames: [] }, closing: null },
  ])('tells how a run closed: $name', ({ raw, closing }) => {
    const event = parseRunEvent(raw)!;
    expect(closingOf(event)).toEqual(closing);
    expect(readRunEvent(event).closing).toEqual(closing);
  });

  it('gives a log message its lines, and a results message its frames, their lines and its latest preview', () => {
    expect(readRunEvent({ type: 'log', lines: ['one', 'two'] })).toEqual({
      logLines: ['one', 'two'],
      frames: [],
      previewJpeg: null,
      closing: null,
    });
    const frames: FrameEvent[] = [
      { frameIdx: 15, timestamp: 1.5, detections: [], timings: {}, log: 'f15', previewJpeg: 'AAAA' },
      { frameIdx: 16, timestamp: 1.6, detections: [], timings: {}, log: 'f16' },
      { frameIdx: 30, timestamp: 3.0, detections: [], timings: {}, log: 'f30', previewJpeg: 'BBBB' },
      { frameIdx: 31, timestamp: 3.1, detections: [], timings: {}, log: 'f31' },
    ];
    const update = readRunEvent({ type: 'results', frames });
    expect(update.logLines).toEqual(['f15', 'f16', 'f30', 'f31']);
    expect(update.frames).toEqual(frames);
    expect(update.previewJpeg).toBe('BBBB');
    expect(readRunEvent({ type: 'results', frames: frames.slice(1, 2) }).previewJpeg).toBeNull();
  });
});

describe('previews', () => {
  it('makes an image address and a JPEG blob of the same bytes', async () => {
    const jpeg = btoa(String.fromCharCode(0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10));
    expect(previewDataUrl(jpeg)).toBe(`data:image/jpeg;base64,${jpeg}`);
    const blob = previewBlob(jpeg);
    expect(blob.type).toBe('image/jpeg');
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10]);
  });
});

describe('frameResultRow', () => {
  const area = [
    { x: 0, y: 0 },
    { x: 320, y: 0 },
    { x: 320, y: 640 },
    { x: 0, y: 640 },
  ];
  const frame = (detections: Detection[]): FrameEvent => ({ frameIdx: 7, timestamp: 0.7, detections, timings: {}, log: '' });

  it.each([
    { name: 'no detection', detections: [], area: null, row: { hasBall: false, conf: null, posX: null, posY: null } },
    {
      name: 'the most confident detection',
      detections: [detection(500, 100, 0.8), detection(100, 100, 0.95)],
      area: null,
      row: { hasBall: true, conf: 0.95, posX: 100, posY: 100 },
    },
    {
      name: 'the most confident detection inside the area',
      detections: [detection(500, 100, 0.95), detection(100, 200, 0.7)],
      area,
      row: { hasBall: true, conf: 0.7, posX: 100, posY: 200 },
    },
    {
      name: 'the most confident one when none is inside the area',
      detections: [detection(500, 100, 0.6), detection(600, 200, 0.9)],
      area,
      row: { hasBall: true, conf: 0.9, posX: 600, posY: 200 },
    },
    {
      name: 'all detections when the area has fewer than 4 points',
      detections: [detection(500, 100, 0.95), detection(100, 200, 0.7)],
      area: area.slice(0, 3),
      row: { hasBall: true, conf: 0.95, posX: 500, posY: 100 },
    },
    {
      name: 'null for a value that is not finite',
      detections: [{ ...detection(100, 100, 0.9), cx: Number.NaN }],
      area: null,
      row: { hasBall: true, conf: 0.9, posX: null, posY: 100 },
    },
  ])('stores $name', ({ detections, area, row }) => {
    expect(frameResultRow(frame(detections), area)).toEqual({ frameIndex: 7, timestamp: 0.7, ...row });
  });
});

describe('readRecoveredJournal', () => {
  const journal = (end: Record<string, unknown> | null): RecoveredJournal => ({
    end,
    frames: [JSON.parse(FRAME_TEXT), { frameIdx: 16, timestamp: 1.6, detections: [], timings: {}, log: 'f16' }, 'junk'],
    startFrame: 0,
    startTime: 0,
  });

  it.each([
    { name: 'an ended run', end: { type: 'ended' }, closing: { kind: 'ended' } },
    { name: 'an interrupted run with its reason', end: { type: 'interrupted', reason: 'app closed' }, closing: { kind: 'interrupted', reason: 'app closed' } },
    { name: 'a failed run', end: { type: 'error', error: 'boom' }, closing: { kind: 'error', reason: 'boom' } },
    { name: 'a run without closing line', end: null, closing: null },
    { name: 'a run whose last line is not a closing', end: { type: 'log', lines: [] }, closing: null },
  ])('reads $name and its frames', ({ end, closing }) => {
    const read = readRecoveredJournal(journal(end));
    expect(read.frames.map((f) => f.frameIdx)).toEqual([15, 16]);
    expect(read.closing).toEqual(closing);
  });
});
