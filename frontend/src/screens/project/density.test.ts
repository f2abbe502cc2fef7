import { describe, expect, it } from 'vitest';
import type { FrameResultRow } from '../../api';
import { densityBinCount, densityBins } from './density';

const row = (timestamp: number, conf: number | null): FrameResultRow => ({
  frameIndex: Math.round(timestamp * 10),
  timestamp,
  hasBall: conf !== null,
  conf,
  posX: conf === null ? null : 1,
  posY: conf === null ? null : 1,
});

describe('densityBins', () => {
  it('gives the share of frames with a confident ball per bin, -1 where nothing was sampled', () => {
    const rows = [row(0.1, 0.9), row(0.2, null), row(0.3, 0.2), row(0.4, 0.8), row(2.5, 0.9), row(3.99, 0.7)];
    expect(densityBins(rows, 4, 4, 0.5)).toEqual([0.5, -1, 1, 1]);
  });

  it.each([
    ['no duration', 0, 4],
    ['no bins', 4, 0],
    ['negative bins', 4, -3],
  ])('%s gives no bins', (_, duration, bins) => {
    expect(densityBins([row(1, 0.9)], duration, bins, 0.5)).toEqual([]);
  });

  it('puts frames past either end into the end bins', () => {
    expect(densityBins([row(-1, 0.9), row(9, 0.9)], 4, 2, 0.5)).toEqual([1, 1]);
  });
});

describe('densityBins over a window of the video', () => {
  const rows = [row(0.5, 0.9), row(10.2, 0.9), row(10.7, null), row(11.4, 0.9), row(12, 0.9), row(19.9, 0.9), row(20, 0.9)];

  it('counts only the frames inside the window', () => {
    expect(densityBins(rows, 20, 2, 0.5, 10, 12)).toEqual([0.5, 1]);
  });

  it('keeps frames past the video end in the last bin when the window reaches it', () => {
    expect(densityBins([...rows, row(20.05, null)], 20, 2, 0.5, 19, 20)).toEqual([-1, 2 / 3]);
  });

  it('gives no bins for an empty window', () => {
    expect(densityBins(rows, 20, 4, 0.5, 5, 5)).toEqual([]);
  });
});

describe('densityBinCount', () => {
  it.each([
    ['the whole match: one bin every few pixels', 916, 5400, 54000, 305],
    ['a close zoom: no more bins than samples', 916, 5, 54000, 50],
    ['no samples yet: bins by width', 916, 5, 0, 305],
    ['a tiny span still has a bin', 916, 0.01, 54000, 1],
    ['no width: nothing', 0, 5400, 54000, 0],
  ])('%s', (_, width, span, count, bins) => {
    expect(densityBinCount(width, 3, span, count, 5400)).toBe(bins);
  });
});
