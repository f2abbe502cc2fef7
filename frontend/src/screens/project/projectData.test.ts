import { describe, expect, it } from 'vitest';
import { DEFAULT_RALLY_PARAMS } from '../../logic/rallies';
import { DEFAULT_ANALYSIS_SETTINGS } from '../../logic/runRequest';
import { LatestSaver, parseMeta, serializeMeta } from './projectData';

describe('project meta in results_json', () => {
  it('reads back what it wrote', () => {
    const meta = {
      area: [{ x: 10, y: 20 }, { x: 600, y: 20 }, { x: 600, y: 400 }, { x: 10, y: 400 }],
      rallyParams: { ...DEFAULT_RALLY_PARAMS, maxGapSec: 3.5 },
      settings: { ...DEFAULT_ANALYSIS_SETTINGS, targetFps: 5, drawPreview: false },
    };
    expect(parseMeta(serializeMeta(meta))).toEqual(meta);
  });

  it.each([
    ['null text', null],
    ['not JSON', '{oops'],
    ['a list', '[1,2]'],
    ['someone else\'s JSON', '{"frames": 12}'],
  ])('%s gives the defaults', (_, text) => {
    const meta = parseMeta(text);
    expect(meta.area).toBeNull();
    expect(meta.rallyParams).toEqual(DEFAULT_RALLY_PARAMS);
    expect(meta.settings).toEqual(DEFAULT_ANALYSIS_SETTINGS);
  });

  it('drops a broken area and unusable settings', () => {
    const meta = parseMeta(
      JSON.stringify({ area: [{ x: 1, y: 2 }, { x: 'a', y: 3 }], settings: { targetFps: 0, idleStride: -2, drawPreview: 'yes' } }),
    );
    expect(meta.area).toBeNull();
    expect(meta.settings.targetFps).toBe(DEFAULT_ANALYSIS_SETTINGS.targetFps);
    expect(meta.settings.idleStride).toBe(DEFAULT_ANALYSIS_SETTINGS.idleStride);
    expect(meta.settings.drawPreview).toBe(DEFAULT_ANALYSIS_SETTINGS.drawPreview);
  });
});

describe('LatestSaver', () => {
  it('saves the newest value once the running save ends, skipping the ones in between', async () => {
    const saved: number[] = [];
    let release: () => void = () => {};
    const saver = new LatestSaver<number>(
      (v) => { saved.push(v); return v === 1 ? new Promise<void>((r) => { release = r; }) : Promise.resolve(); },
      () => {},
    );
    const first = saver.push(1);
    void saver.push(2);
    void saver.push(3);
    release();
    await first;
    await saver.flush();
    expect(saved).toEqual([1, 3]);
    expect(saver.hasUnsaved).toBe(false);
  });

  it('keeps a failed value until a retry saves it', async () => {
    const states: string[] = [];
    let fail = true;
    const saved: string[] = [];
    const saver = new LatestSaver<string>(
      async (v) => { if (fail) throw new Error('disk full'); saved.push(v); },
      (s) => states.push(s),
    );
    await saver.push('a');
    expect(saver.hasUnsaved).toBe(true);
    await expect(saver.flush()).rejects.toThrow();
    fail = false;
    await saver.retry();
    expect(saved).toEqual(['a']);
    expect(saver.hasUnsaved).toBe(false);
    expect(states).toEqual(['saving', 'failed', 'saving', 'failed', 'saving', 'saved']);
  });
});
