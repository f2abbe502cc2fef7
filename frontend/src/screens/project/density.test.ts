import { describe, expect, it } from 'vitest';
import type { FrameResultRow } from '../../api';
import { densityBins } from './density';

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
