// Building the request of an analysis run from a project and its settings.
// Every one of the 17 keys is sent; the ones the page has no value for go as null.

import type { Point, RunRequest, StoredFrameResult } from '../wire';
import { usableArea } from './geometry';

/** What the user sets for a run; the other fields come from the project and the video. */
export type AnalysisSettings = Pick<
  RunRequest,
  | 'targetFps'
  | 'drawPreview'
  | 'cropOnlyWithRoi'
  | 'idleSampling'
  | 'idleWindowSec'
  | 'idleStride'
  | 'idleIgnoreStatic'
  | 'idleKeepAliveSec'
  | 'idleHitMinConf'
>;

/**
 * 10 samples a second follow a ball well enough for rallies at a tenth of a
 * second and keep a CPU run near real time; after 2 s without a moving ball
 * only every 4th frame is inferred (the run fills the gap in once the ball is
 * back); a spot seen again within 2 s stays stationary.
 */
export const DEFAULT_ANALYSIS_SETTINGS: Readonly<AnalysisSettings> = Object.freeze({
  targetFps: 10,
  drawPreview: true,
  cropOnlyWithRoi: false,
  idleSampling: true,
  idleWindowSec: 2,
  idleStride: 4,
  idleIgnoreStatic: true,
  idleKeepAliveSec: 2,
  idleHitMinConf: 0.5,
});

export interface RunTarget {
  projectId: string | null;
  /** Offered to the platform as the run's title (the project's name). */
  title: string | null;
  videoPath: string;
  /** The video's length in seconds: the run samples up to it. */
  durationSec: number;
  /** The playing area in the reference space, if any. */
  area: readonly Point[] | null;
}

/** Where an interrupted run stopped: its last stored frame. */
export interface ResumePoint {
  lastFrameIndex: number;
  lastTimestamp: number;
}

/** The resume point of stored results: the row with the highest frame index, or null without rows. */
export function resumePointOf(rows: readonly StoredFrameResult[]): ResumePoint | null {
  let last: StoredFrameResult | null = null;
  for (const row of rows) if (last === null || row.frame_index > last.frame_index) last = row;
  return last && { lastFrameIndex: last.frame_index, lastTimestamp: last.timestamp };
}

/**
 * How many samples a run takes from `startTime` to `durationSec`, counted the
 * way the run's sampler advances (adding the step, so rounding accumulates:
 * 0 to 10 s at 30 per second is 301 samples).
 */
export function sampleCount(startTime: number, durationSec: number, targetFps: number): number {
  if (!(targetFps > 0) || !Number.isFinite(targetFps) || !(startTime < durationSec)) return 0;
  const step = 1 / targetFps;
  let count = 0;
  for (let t = startTime; t < durationSec; t += step) count++;
  return count;
}

/**
 * The request of a run over the whole video, or from just after `resume`
 * when an interrupted run is taken up again (with the settings it ran with).
 * Throws a RangeError when the video's length or the sampling rate is unusable.
 */
export function buildRunRequest(target: RunTarget, settings: AnalysisSettings, resume: ResumePoint | null = null): RunRequest {
  if (!(target.durationSec > 0) || !Number.isFinite(target.durationSec)) {
    throw new RangeError(`video duration is not usable: ${target.durationSec}`);
  }
  if (!(settings.targetFps > 0) || !Number.isFinite(settings.targetFps)) {
    throw new RangeError(`sampling rate is not usable: ${settings.targetFps}`);
  }
  const area = usableArea(target.area);
  const startFrame = resume ? resume.lastFrameIndex + 1 : 0;
  const startTime = resume ? resume.lastTimestamp + 1 / settings.targetFps : 0;
  return {
    videoPath: target.videoPath,
    startTime,
    startFrame,
    targetFps: settings.targetFps,
    durationSec: target.durationSec,
    areaPolygon: area,
    drawPreview: settings.drawPreview,
    cropOnlyWithRoi: area !== null && settings.cropOnlyWithRoi,
    idleSampling: settings.idleSampling,
    idleWindowSec: settings.idleWindowSec,
    idleStride: settings.idleStride,
    idleIgnoreStatic: settings.idleIgnoreStatic,
    idleKeepAliveSec: settings.idleKeepAliveSec,
    idleHitMinConf: settings.idleHitMinConf,
    title: target.title,
    totalFrames: startFrame + sampleCount(startTime, target.durationSec, settings.targetFps),
    projectId: target.projectId,
  };
}
