// Rally derivation: the play intervals of a video from its sampled frames.
//
// The rule, in order:
// 1. A sampled frame counts as play when it has a ball detection with conf at
//    or above `minConf`, whose centre lies inside the playing area when the
//    project has one (4 points or more), and that is not stationary. A
//    detection is stationary when detections keep coming back to the same spot
//    (within 6 pixels of the reference space) for the 5th time or more with no
//    pause longer than `stationaryKeepAliveSec`: exactly the run's own
//    stationary-ball filter (StationaryFilter below), so a ball lying still is
//    no play. `ignoreStationary` false turns the stationary test off.
// 2. Play frames whose distance in time is at most `maxGapSec` belong to one
//    stretch of play: shorter pauses are bridged, a longer one ends it.
// 3. A stretch becomes a rally only once it has lasted `minPlaySec` (from its
//    first to its latest play frame): a lone detection is ignored.
// 4. A rally spans its first to its last play frame, then is padded by
//    `padBeforeSec` and `padAfterSec`, clamped to the video (0 to its
//    duration), and merged with a neighbour it overlaps or touches.
// 5. A rally whose play (first to last play frame, merged neighbours
//    together) lasts less than `minRallySec` is dropped.
// Frames are taken in time order, one per frame index (the first of repeated
// rows), so the same detections always give the same intervals.

import type { FrameResultRow, Point, RawInterval, StoredFrameResult } from '../wire';
import { pointInPolygon, usableArea } from './geometry';

export interface RallyParams {
  /** Lowest detection confidence that counts as a ball. */
  minConf: number;
  /** Stationary detections are no play. */
  ignoreStationary: boolean;
  /** How long a spot where detections keep coming back is remembered. */
  stationaryKeepAliveSec: number;
  /** Play must last this long before a rally starts. */
  minPlaySec: number;
  /** Longest pause without play that a rally bridges. */
  maxGapSec: number;
  padBeforeSec: number;
  padAfterSec: number;
  /** Rallies with less play than this are dropped. */
  minRallySec: number;
}

/**
 * Defaults for ball sports: the detector reports nothing below 0.5, so every
 * detection counts; a ball lost for up to 2 s (a high lob, a player in the
 * way) keeps the rally going, while the pause between rallies (the ball
 * fetched, the server getting ready) is longer; a second of play starts a
 * rally, a rally shows one second before its first and after its last play
 * frame, and one with under two seconds of play is a stray detection, not a
 * point played.
 */
export const DEFAULT_RALLY_PARAMS: Readonly<RallyParams> = Object.freeze({
  minConf: 0.5,
  ignoreStationary: true,
  stationaryKeepAliveSec: 2,
  minPlaySec: 1,
  maxGapSec: 2,
  padBeforeSec: 1,
  padAfterSec: 1,
  minRallySec: 2,
});

/** The detection values the rule reads (reference space). */
export interface BallDetection {
  cx: number;
  cy: number;
  conf: number;
}

export interface SampledFrame {
  frameIndex: number;
  timestamp: number;
  detections: BallDetection[];
}

/** A rally before it is written out: its interval and the play inside it. */
export interface Rally extends RawInterval {
  playStart: number;
  playEnd: number;
}

// The run's stationary-ball filter constants.
const SPOT_RADIUS = 6;
const STATIONARY_HITS = 5;
const MAX_SPOTS = 64;

interface Spot {
  x: number;
  y: number;
  lastSeen: number;
  hits: number;
}

/**
 * The run's idle filter: `observe` answers whether a frame is active (has a
 * confident, non-stationary detection inside the area).
 */
export class StationaryFilter {
  private spots: Spot[] = [];
  private readonly polygon: Point[] | null;
  /** Detections counted as stationary so far. */
  ignored = 0;

  constructor(
    area: readonly Point[] | null,
    private readonly keepAliveSec: number,
    private readonly minConf: number,
    private readonly enabled: boolean,
  ) {
    this.polygon = usableArea(area);
  }

  observe(detections: readonly BallDetection[], t: number): boolean {
    const polygon = this.polygon;
    const candidates = (polygon ? detections.filter((d) => pointInPolygon(d.cx, d.cy, polygon)) : detections).filter(
      (d) => d.conf >= this.minConf,
    );
    if (!this.enabled) return candidates.length > 0;
    // Stale spots go by absolute time difference; a NaN difference removes them.
    this.spots = this.spots.filter((s) => Math.abs(t - s.lastSeen) <= this.keepAliveSec);
    let active = false;
    for (const d of candidates) {
      let spot = this.spots.find((s) => Math.hypot(s.x - d.cx, s.y - d.cy) <= SPOT_RADIUS);
      if (!spot) {
        if (this.spots.length > MAX_SPOTS - 1) this.spots.shift();
        spot = { x: d.cx, y: d.cy, lastSeen: t, hits: 0 };
        this.spots.push(spot);
      }
      spot.hits += 1;
      if (t > spot.lastSeen) spot.lastSeen = t;
      if (spot.hits < STATIONARY_HITS) active = true;
      else this.ignored += 1;
    }
    return active;
  }
}

/** Stored results as frames: each row holds at most its one chosen detection. */
export function framesFromStored(rows: readonly StoredFrameResult[]): SampledFrame[] {
  return rows.map((r) => ({
    frameIndex: r.frame_index,
    timestamp: r.timestamp,
    detections: rowDetection(r.has_ball, r.conf, r.pos_x, r.pos_y),
  }));
}

/** Rows about to be stored (or just stored) as frames, read the same way as framesFromStored. */
export function framesFromRows(rows: readonly FrameResultRow[]): SampledFrame[] {
  return rows.map((r) => ({
    frameIndex: r.frameIndex,
    timestamp: r.timestamp,
    detections: rowDetection(r.hasBall, r.conf, r.posX, r.posY),
  }));
}

function rowDetection(hasBall: boolean, conf: number | null, x: number | null, y: number | null): BallDetection[] {
  return hasBall && conf !== null && x !== null && y !== null ? [{ cx: x, cy: y, conf }] : [];
}

/** One frame per index (the first given), in time order, then index order. */
function orderFrames(frames: readonly SampledFrame[]): SampledFrame[] {
  const seen = new Set<number>();
  const unique: SampledFrame[] = [];
  for (const frame of frames) {
    if (seen.has(frame.frameIndex) || !Number.isFinite(frame.timestamp)) continue;
    seen.add(frame.frameIndex);
    unique.push(frame);
  }
  return unique.sort((a, b) => a.timestamp - b.timestamp || a.frameIndex - b.frameIndex);
}

/** The timestamps of the play frames, in time order (step 1). */
export function playTimes(frames: readonly SampledFrame[], params: RallyParams, area: readonly Point[] | null): number[] {
  const filter = new StationaryFilter(area, params.stationaryKeepAliveSec, params.minConf, params.ignoreStationary);
  const times: number[] = [];
  for (const frame of orderFrames(frames)) {
    if (filter.observe(frame.detections, frame.timestamp)) times.push(frame.timestamp);
  }
  return times;
}

/** Stretches of play that last long enough to be rallies (steps 2 and 3), unpadded. */
function playStretches(times: readonly number[], params: RallyParams): [number, number][] {
  const stretches: [number, number][] = [];
  let first: number | null = null;
  let last = 0;
  const close = () => {
    if (first !== null && last - first >= params.minPlaySec) stretches.push([first, last]);
  };
  for (const t of times) {
    if (first !== null && t - last <= params.maxGapSec) {
      last = t;
      continue;
    }
    close();
    first = t;
    last = t;
  }
  close();
  return stretches;
}

/**
 * The rallies of a video (steps 1 to 5). `videoDuration` clamps the padded
 * ends; when it is unknown only the start of the video clamps.
 */
export function deriveRallies(
  frames: readonly SampledFrame[],
  params: RallyParams,
  area: readonly Point[] | null,
  videoDuration: number | null,
): Rally[] {
  const p = normalizeRallyParams(params);
  const end = videoDuration !== null && Number.isFinite(videoDuration) && videoDuration > 0 ? videoDuration : Infinity;
  const merged: Rally[] = [];
  for (const [playStart, playEnd] of playStretches(playTimes(frames, p, area), p)) {
    const rally: Rally = {
      start: Math.max(0, Math.min(end, playStart - p.padBeforeSec)),
      end: Math.max(0, Math.min(end, playEnd + p.padAfterSec)),
      playStart,
      playEnd,
    };
    const previous = merged[merged.length - 1];
    if (previous && rally.start <= previous.end) {
      previous.end = Math.max(previous.end, rally.end);
      previous.playEnd = Math.max(previous.playEnd, playEnd);
    } else {
      merged.push(rally);
    }
  }
  return merged.filter((r) => r.playEnd - r.playStart >= p.minRallySec && r.end > r.start);
}

/** The rallies as the intervals that are stored and exported. */
export function rallyIntervals(rallies: readonly Rally[]): RawInterval[] {
  return rallies.map(({ start, end }) => ({ start, end }));
}

type NumericParam = Exclude<keyof RallyParams, 'ignoreStationary'>;
const NUMERIC_PARAMS: readonly NumericParam[] = [
  'minConf',
  'stationaryKeepAliveSec',
  'minPlaySec',
  'maxGapSec',
  'padBeforeSec',
  'padAfterSec',
  'minRallySec',
];

/** Parameters made safe to use: a missing, negative or non-finite value takes its default. */
export function normalizeRallyParams(params: Partial<RallyParams> | null | undefined): RallyParams {
  const result: RallyParams = { ...DEFAULT_RALLY_PARAMS };
  if (!params) return result;
  if (typeof params.ignoreStationary === 'boolean') result.ignoreStationary = params.ignoreStationary;
  for (const key of NUMERIC_PARAMS) {
    const value = params[key];
    if (typeof value === 'number' && Number.isFinite(value) && value >= 0) result[key] = value;
  }
  return result;
}
