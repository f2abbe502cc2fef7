// Reading the messages of an analysis run's channel (and of a recovered run
// journal): what each one adds to the run's log, its frames and latest preview,
// and how the run closed. Messages come from the native side, so every field
// is checked before use; a message that is not a run message reads as null.

import type {
  Detection,
  FrameEvent,
  FrameResultRow,
  Point,
  RecoveredJournal,
  RunEvent,
  Timings,
} from '../wire';
import { pointInPolygon, usableArea } from './geometry';

/** How a run ended. The reason of a startError reads "stage: reason". */
export type RunClosing =
  | { kind: 'ended' }
  | { kind: 'stopped' }
  | { kind: 'interrupted'; reason: string }
  | { kind: 'error'; reason: string }
  | { kind: 'startError'; stage: string; reason: string };

/** What one message adds to the page's view of the run. */
export interface RunUpdate {
  /** Lines for the run's log, in order: a log message's lines, or each frame's line. */
  logLines: string[];
  frames: FrameEvent[];
  /** The base64 JPEG of the last frame of the message that has one. */
  previewJpeg: string | null;
  closing: RunClosing | null;
}

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

// Non-finite numbers are written as null; they read back as NaN.
const readNumber = (value: unknown): number | undefined =>
  typeof value === 'number' ? value : value === null ? Number.NaN : undefined;

const readText = (value: unknown): string => (typeof value === 'string' ? value : '');

const TIMING_KEYS = [
  'frameWait',
  'preFull',
  'runFull',
  'decFull',
  'preCrop',
  'runCrop',
  'decCrop',
  'preview',
  'delivery',
] as const satisfies readonly (keyof Timings)[];

function readDetection(value: unknown): Detection | null {
  if (!isObject(value)) return null;
  const numbers = {} as Record<'cx' | 'cy' | 'area' | 'conf' | 'x1' | 'y1' | 'x2' | 'y2', number>;
  for (const key of ['cx', 'cy', 'area', 'conf', 'x1', 'y1', 'x2', 'y2'] as const) {
    const number = readNumber(value[key]);
    if (number === undefined) return null;
    numbers[key] = number;
  }
  const detection: Detection = { ...numbers };
  if (value.pass === 'full' || value.pass === 'crop') detection.pass = value.pass;
  return detection;
}

function readTimings(value: unknown): Timings {
  const timings: Timings = {};
  if (!isObject(value)) return timings;
  for (const key of TIMING_KEYS) {
    const number = value[key];
    if (typeof number === 'number') timings[key] = number;
  }
  return timings;
}

/** One frame of a results message or of a journal, or null when it has no index or time. */
export function readFrameEvent(value: unknown): FrameEvent | null {
  if (!isObject(value)) return null;
  const { frameIdx, timestamp } = value;
  if (typeof frameIdx !== 'number' || !Number.isInteger(frameIdx) || frameIdx < 0) return null;
  if (typeof timestamp !== 'number') return null;
  const detections = Array.isArray(value.detections)
    ? value.detections.map(readDetection).filter((d): d is Detection => d !== null)
    : [];
  const frame: FrameEvent = {
    frameIdx,
    timestamp,
    detections,
    timings: readTimings(value.timings),
    log: readText(value.log),
  };
  if (typeof value.previewJpeg === 'string' && value.previewJpeg !== '') frame.previewJpeg = value.previewJpeg;
  return frame;
}

/** A channel message (an object, or its JSON text) as a RunEvent, or null. */
export function parseRunEvent(raw: unknown): RunEvent | null {
  let value = raw;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!isObject(value)) return null;
  switch (value.type) {
    case 'log':
      return {
        type: 'log',
        lines: Array.isArray(value.lines) ? value.lines.filter((l): l is string => typeof l === 'string') : [],
      };
    case 'results':
      return {
        type: 'results',
        frames: Array.isArray(value.frames)
          ? value.frames.map(readFrameEvent).filter((f): f is FrameEvent => f !== null)
          : [],
      };
    case 'startError':
      return { type: 'startError', stage: readText(value.stage), reason: readText(value.reason) };
    case 'error':
      return { type: 'error', error: readText(value.error) };
    case 'interrupted':
      return { type: 'interrupted', reason: readText(value.reason) };
    case 'ended':
    case 'stopped':
      return { type: value.type };
    default:
      return null;
  }
}

/** The closing a message carries, or null for log and results messages. */
export function closingOf(event: RunEvent): RunClosing | null {
  switch (event.type) {
    case 'ended':
    case 'stopped':
      return { kind: event.type };
    case 'interrupted':
      return { kind: 'interrupted', reason: event.reason };
    case 'error':
      return { kind: 'error', reason: event.error };
    case 'startError':
      return { kind: 'startError', stage: event.stage, reason: `${event.stage}: ${event.reason}` };
    default:
      return null;
  }
}

export function readRunEvent(event: RunEvent): RunUpdate {
  const update: RunUpdate = { logLines: [], frames: [], previewJpeg: null, closing: closingOf(event) };
  if (event.type === 'log') {
    update.logLines = [...event.lines];
  } else if (event.type === 'results') {
    update.frames = event.frames;
    for (const frame of event.frames) {
      update.logLines.push(frame.log);
      if (frame.previewJpeg) update.previewJpeg = frame.previewJpeg;
    }
  }
  return update;
}

/** What a recovered journal holds for the page: its frames and how its run closed (null: not closed). */
export function readRecoveredJournal(journal: RecoveredJournal): { frames: FrameEvent[]; closing: RunClosing | null } {
  const frames = journal.frames.map(readFrameEvent).filter((f): f is FrameEvent => f !== null);
  const end = journal.end === null ? null : parseRunEvent(journal.end);
  return { frames, closing: end ? closingOf(end) : null };
}

/** A preview's base64 JPEG as an image address (the page's policy allows data: images). */
export function previewDataUrl(previewJpeg: string): string {
  return `data:image/jpeg;base64,${previewJpeg}`;
}

/** A preview's base64 JPEG as a Blob, for URL.createObjectURL. */
export function previewBlob(previewJpeg: string): Blob {
  const text = atob(previewJpeg);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return new Blob([bytes], { type: 'image/jpeg' });
}

/**
 * The row a frame is stored as. A row holds one detection: the most confident
 * one inside the playing area when the area has one there, else the most
 * confident one overall; `hasBall` says whether the frame had any detection.
 */
export function frameResultRow(frame: FrameEvent, area: readonly Point[] | null): FrameResultRow {
  const polygon = usableArea(area);
  const best = (list: Detection[]) =>
    list.reduce<Detection | null>((top, d) => (top === null || d.conf > top.conf ? d : top), null);
  const inside = polygon ? frame.detections.filter((d) => pointInPolygon(d.cx, d.cy, polygon)) : frame.detections;
  const chosen = best(inside) ?? best(frame.detections);
  const finite = (n: number | undefined) => (n !== undefined && Number.isFinite(n) ? n : null);
  return {
    frameIndex: frame.frameIdx,
    timestamp: frame.timestamp,
    hasBall: frame.detections.length > 0,
    conf: finite(chosen?.conf),
    posX: finite(chosen?.cx),
    posY: finite(chosen?.cy),
  };
}
