// The timeline's detection density: how many sampled frames saw a ball, per
// stretch of the video.
import type { FrameResultRow } from '../../api';

/** Share of sampled frames with a ball, per bin of the strip (-1: no sample there). */
export function densityBins(rows: readonly FrameResultRow[], duration: number, bins: number, minConf: number): number[] {
  if (!(duration > 0) || !(bins > 0)) return [];
  const seen = new Array<number>(bins).fill(0);
  const hits = new Array<number>(bins).fill(0);
  for (const row of rows) {
    const bin = Math.min(bins - 1, Math.max(0, Math.floor((row.timestamp / duration) * bins)));
    seen[bin]! += 1;
    if (row.hasBall && (row.conf ?? 0) >= minConf) hits[bin]! += 1;
  }
  return seen.map((n, i) => (n === 0 ? -1 : hits[i]! / n));
}
