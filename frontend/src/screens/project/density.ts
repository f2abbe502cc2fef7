// The timeline's detection density: how many sampled frames saw a ball, per
// stretch of the video.
import type { FrameResultRow } from '../../api';

/**
 * Share of sampled frames with a ball, per bin of the strip (-1: no sample there).
 * The bins cover [from, to] (the whole video by default); frames outside it are
 * left out, except past the video's own ends, which count in the end bins.
 */
export function densityBins(
  rows: readonly FrameResultRow[],
  duration: number,
  bins: number,
  minConf: number,
  from = 0,
  to = duration,
): number[] {
  if (!(duration > 0) || !(bins > 0) || !(to > from)) return [];
  const seen = new Array<number>(bins).fill(0);
  const hits = new Array<number>(bins).fill(0);
  const span = to - from;
  for (const row of rows) {
    const t = row.timestamp;
    if ((t < from && from > 0) || (t > to && to < duration)) continue;
    const bin = Math.min(bins - 1, Math.max(0, Math.floor(((t - from) / span) * bins)));
    seen[bin]! += 1;
    if (row.hasBall && (row.conf ?? 0) >= minConf) hits[bin]! += 1;
  }
  return seen.map((n, i) => (n === 0 ? -1 : hits[i]! / n));
}

/**
 * How many bins to draw for `span` seconds on `widthPx`: one every `binPx`
 * pixels, but no more than there are samples in the span, so a close zoom
 * shows wide bins instead of single samples with gaps between them.
 */
export function densityBinCount(widthPx: number, binPx: number, span: number, rowCount: number, duration: number): number {
  const byWidth = Math.floor(widthPx / binPx);
  if (!(byWidth > 0)) return 0;
  if (!(rowCount > 0) || !(duration > 0) || !(span > 0)) return byWidth;
  return Math.max(1, Math.min(byWidth, Math.floor((span * rowCount) / duration)));
}
