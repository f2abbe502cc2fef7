// What the page keeps with a project in its own JSON (results_json): the
// playing area, the rally parameters and the analysis settings it last used.
import type { Point } from '../../api';
import { normalizeRallyParams, type RallyParams } from '../../logic/rallies';
import { DEFAULT_ANALYSIS_SETTINGS, type AnalysisSettings } from '../../logic/runRequest';
import { REFERENCE_SIZE } from '../../logic/geometry';

export interface ProjectMeta {
  /** The playing area in the 640 reference space, or null. */
  area: Point[] | null;
  rallyParams: RallyParams;
  settings: AnalysisSettings;
}

export function defaultMeta(): ProjectMeta {
  return { area: null, rallyParams: normalizeRallyParams(null), settings: { ...DEFAULT_ANALYSIS_SETTINGS } };
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function readArea(value: unknown): Point[] | null {
  if (!Array.isArray(value)) return null;
  const points: Point[] = [];
  for (const p of value) {
    if (!isObject(p) || !finite(p.x) || !finite(p.y)) return null;
    points.push({ x: Math.min(REFERENCE_SIZE, Math.max(0, p.x)), y: Math.min(REFERENCE_SIZE, Math.max(0, p.y)) });
  }
  return points.length > 0 ? points : null;
}

function readSettings(value: unknown): AnalysisSettings {
  const settings: AnalysisSettings = { ...DEFAULT_ANALYSIS_SETTINGS };
  if (!isObject(value)) return settings;
  for (const key of Object.keys(settings) as (keyof AnalysisSettings)[]) {
    const v = value[key];
    const current = settings[key];
    if (typeof current === 'boolean' && typeof v === 'boolean') (settings[key] as boolean) = v;
    if (typeof current === 'number' && finite(v) && v >= 0) (settings[key] as number) = v;
  }
  if (!(settings.targetFps > 0)) settings.targetFps = DEFAULT_ANALYSIS_SETTINGS.targetFps;
  if (!(settings.idleStride >= 1)) settings.idleStride = DEFAULT_ANALYSIS_SETTINGS.idleStride;
  return settings;
}

/** Reads results_json leniently: anything unreadable takes its default. */
export function parseMeta(text: string | null): ProjectMeta {
  if (!text) return defaultMeta();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return defaultMeta();
  }
  if (!isObject(value)) return defaultMeta();
  return {
    area: readArea(value.area),
    rallyParams: normalizeRallyParams(isObject(value.rallyParams) ? (value.rallyParams as Partial<RallyParams>) : null),
    settings: readSettings(value.settings),
  };
}

export function serializeMeta(meta: ProjectMeta): string {
  return JSON.stringify({ version: 1, area: meta.area, rallyParams: meta.rallyParams, settings: meta.settings });
}

/**
 * Saves the latest value of something the user keeps changing (the interval
 * list): one save at a time, the newest value wins, and a failed save keeps
 * its value pending until `retry` or the next change.
 */
export class LatestSaver<T> {
  private pending: { value: T } | null = null;
  private running: Promise<void> | null = null;
  private failed = false;

  constructor(
    private readonly save: (value: T) => Promise<unknown>,
    private readonly onState: (state: 'saved' | 'saving' | 'failed', error?: unknown) => void,
  ) {}

  /** Queues `value` and starts saving it. */
  push(value: T): Promise<void> {
    this.pending = { value };
    return this.run();
  }

  retry(): Promise<void> {
    return this.run();
  }

  get hasUnsaved(): boolean {
    return this.pending !== null || this.running !== null || this.failed;
  }

  /** Resolves once everything queued is saved; rejects when the last attempt failed. */
  async flush(): Promise<void> {
    await this.run();
    if (this.failed) throw new Error('unsaved changes');
  }

  private run(): Promise<void> {
    if (this.running) return this.running;
    if (!this.pending) return Promise.resolve();
    this.running = (async () => {
      while (this.pending) {
        const { value } = this.pending;
        this.onState('saving');
        try {
          await this.save(value);
          if (this.pending?.value === value) this.pending = null;
          this.failed = false;
        } catch (error) {
          this.failed = true;
          this.onState('failed', error);
          return;
        }
      }
      this.onState('saved');
    })().finally(() => {
      this.running = null;
    });
    return this.running;
  }
}
