import { beforeEach, describe, expect, it, vi } from 'vitest';
import { parseIntervals } from '../../logic/intervals';
import { DEFAULT_RALLY_PARAMS } from '../../logic/rallies';
import { FakeBridge, installFakeBridge } from '../../testing/fakeBridge';
import type { Notices } from '../../ui/notices';
import type { FrameEvent, Project, StoredFrameResult } from '../../wire';
import { settleUnfinished, stoppedByClose } from '../unfinishedRuns';
import { intervalEdits } from './intervalEdits';
import { derive, isProvisional, ProjectStore } from './projectStore';

// A native side kept in memory: the project, its stored frames and intervals,
// and every command the page sent.
class Native {
  project: Project;
  rows: StoredFrameResult[] = [];
  intervals: string | null = null;
  source: string | null = null;
  journal: unknown = null;
  stored: { cmd: string; args: Record<string, unknown> }[] = [];

  constructor(readonly bridge: FakeBridge, project: Partial<Project> = {}) {
    this.project = {
      id: 'p1', name: 'Finale', video_path: '/v/finale.mp4', video_original_name: null, status: 'idle', progress: 0,
      has_poi: false, results_json: null, created_at: '2026-12-01 10:00:00', updated_at: '2026-12-01 10:00:00', ...project,
    };
    bridge.answer = (cmd, raw) => Promise.resolve(this.answer(cmd, raw as Record<string, unknown>));
  }

  private answer(cmd: string, args: Record<string, unknown>): unknown {
    if (/^(update|save|init)_/.test(cmd)) this.stored.push({ cmd, args });
    switch (cmd) {
      case 'get_projects': return [this.project];
      case 'get_project': return { ...this.project };
      case 'get_frame_results': return this.rows;
      case 'get_last_frame_index': return this.rows.length ? this.rows[this.rows.length - 1]!.frame_index : null;
      case 'get_edit_data':
        return this.intervals === null ? null
          : { project_id: 'p1', intervals_json: this.intervals, source_intervals_json: this.source, created_at: '', updated_at: '' };
      case 'analysis_recover': return { alive: false, journal: this.journal };
      case 'analysis_start': return 7;
      case 'update_project_status':
        this.project = { ...this.project, status: args.status as string, progress: args.progress as number };
        return null;
      case 'update_project_results':
        this.project = { ...this.project, results_json: args.resultsJson as string, status: 'completed' };
        return null;
      case 'init_edit_source':
        this.intervals = this.source = args.intervalsJson as string;
        return null;
      case 'save_edit_intervals':
        this.intervals = args.intervalsJson as string;
        return null;
      case 'save_frame_results':
        for (const r of args.rows as { frameIndex: number; timestamp: number; hasBall: boolean; conf: number | null; posX: number | null; posY: number | null }[]) {
          this.rows.push(stored(r.frameIndex, r.timestamp, r.hasBall ? r.posX : null));
        }
        return null;
      default: return null;
    }
  }

  commands(name: string) {
    return this.stored.filter((c) => c.cmd === name);
  }

  /** The run's channel, as analysis_start received it. */
  send(message: unknown) {
    const channel = this.bridge.channels[this.bridge.channels.length - 1];
    if (!channel) throw new Error('no run channel');
    channel.onmessage(message);
  }
}

const FPS = 10;
// A ball moving from 1 s to 5 s at 10 fps, none before or after.
const ballAt = (i: number) => (i >= FPS && i < 5 * FPS ? 100 + (i % 20) * 10 : null);

function stored(frameIndex: number, timestamp: number, x: number | null): StoredFrameResult {
  return {
    id: frameIndex, project_id: 'p1', frame_index: frameIndex, timestamp, has_ball: x !== null, conf: x !== null ? 0.9 : null,
    pos_x: x, pos_y: x !== null ? 300 : null, detections_json: null, preview_b64: null,
  };
}

function frame(i: number): FrameEvent {
  const x = ballAt(i);
  const detections = x === null ? [] : [{ cx: x, cy: 300, area: 64, conf: 0.9, x1: x - 4, y1: 296, x2: x + 4, y2: 304 }];
  return { frameIdx: i, timestamp: i / FPS, detections, timings: {}, log: `frame ${i}` };
}

function notices() {
  const errors: { message: string; detail: string }[] = [];
  const infos: string[] = [];
  const api: Notices = {
    error(error, fallback) {
      errors.push({ message: fallback ?? 'command error', detail: error instanceof Error ? error.message : String(error) });
      return 1;
    },
    info(message) {
      infos.push(message);
      return 1;
    },
  };
  return { api, errors, infos };
}

const current = installFakeBridge();
let bridge: FakeBridge;
beforeEach(() => {
  bridge = current();
});

async function openProject(native: Native) {
  const n = notices();
  const store = new ProjectStore({ projectId: native.project.id, notices: n.api, leave: () => {}, thumbnail: async () => 'AAAA' });
  await store.load();
  store.videoLoaded({ width: 1280, height: 720, duration: 60 });
  return { store, ...n };
}

describe('an analysis cut off by closing the application', () => {
  it('is stored and shown as interrupted on the list after a start, its live run (if any) stopped first', async () => {
    const native = new Native(bridge, { id: 'closed', status: 'analyzing', progress: 0.4 });
    const errors: unknown[] = [];
    const [shown] = await settleUnfinished([native.project], (e) => errors.push(e));
    expect(shown!.status).toBe('interrupted');
    expect(native.project.status).toBe('interrupted');
    expect(native.project.progress).toBe(0.4);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['analysis_recover', 'update_project_status']);
    expect(stoppedByClose('closed')).toBe(true);
    expect(errors).toEqual([]);
  });

  it('leaves every other project as it is', async () => {
    const native = new Native(bridge, { status: 'completed' });
    const [shown] = await settleUnfinished([native.project], () => {});
    expect(shown).toEqual(native.project);
    expect(bridge.calls).toEqual([]);
  });

  it('opens with "Riprendi" and the reason, whether the list stored it or not', async () => {
    for (const status of ['analyzing', 'interrupted']) {
      const native = new Native(bridge, { id: 'closed', status, progress: 0.4 });
      native.rows = [stored(0, 0, null), stored(1, 0.1, null)];
      const { store } = await openProject(native);
      await vi.waitFor(() => expect(native.project.status).toBe('interrupted'));
      expect(store.state.resumable).toBe(true);
      expect(store.state.stoppedByClose).toBe(true);
    }
  });
});

describe('changing a rally rule over intervals edited by hand', () => {
  async function edited() {
    const native = new Native(bridge, { status: 'completed', progress: 1 });
    native.rows = Array.from({ length: 80 }, (_, i) => stored(i, i / FPS, ballAt(i)));
    native.source = '[{"start":0,"end":6,"selected":true}]';
    native.intervals = '[{"start":0.5,"end":6,"selected":true}]';
    const opened = await openProject(native);
    native.stored = [];
    return { native, ...opened };
  }

  it('Annulla puts the previous value back and stores nothing', async () => {
    const { native, store } = await edited();
    bridge.confirmAnswer = false;
    await store.changeParams({ ...DEFAULT_RALLY_PARAMS, padBeforeSec: 3 });
    expect(store.state.meta.rallyParams.padBeforeSec).toBe(DEFAULT_RALLY_PARAMS.padBeforeSec);
    expect(store.state.intervals).toEqual([{ start: 0.5, end: 6, selected: true }]);
    expect(native.stored).toEqual([]);
  });

  it('Ricalcola stores the rule and the intervals it gives', async () => {
    const { native, store } = await edited();
    bridge.confirmAnswer = true;
    const params = { ...DEFAULT_RALLY_PARAMS, padBeforeSec: 0 };
    await store.changeParams(params);
    await vi.waitFor(() => expect(native.commands('update_project_results')).toHaveLength(1));
    expect(JSON.parse(native.project.results_json!).rallyParams.padBeforeSec).toBe(0);
    expect(parseIntervals(native.intervals)).toEqual(derive(store.state.rows, params, null, 60));
    expect(store.state.intervals[0]!.start).toBeCloseTo(1, 5);
  });
});

describe('"Aggiungi" at the playhead', () => {
  it('fills the free time up to the next interval instead of merging with it', async () => {
    const native = new Native(bridge, { status: 'completed', progress: 1 });
    native.rows = [stored(0, 0, null)];
    native.intervals = native.source = '[{"start":16.1,"end":21,"selected":true}]';
    const { store, infos } = await openProject(native);
    const edits = intervalEdits(store, (m) => infos.push(m));
    edits.add(13);
    expect(store.state.intervals.map((i) => [i.start, i.end])).toEqual([[13, 16.1], [16.1, 21]]);
    expect(store.state.current).toBe(0);
    await vi.waitFor(() => expect(parseIntervals(native.intervals)).toHaveLength(2));

    edits.add(18);
    expect(store.state.intervals).toHaveLength(2);
    expect(infos).toEqual([expect.stringMatching(/Non c'è tempo libero al cursore/)]);
  });
});

describe('a run that stops half way', () => {
  async function runTo(native: Native, last: number) {
    const { store, errors, infos } = await openProject(native);
    await store.startFresh();
    await vi.waitFor(() => expect(store.state.run.phase).toBe('running'));
    native.send({ type: 'results', frames: Array.from({ length: last + 1 }, (_, i) => frame(i)) });
    return { store, errors, infos };
  }

  it('shows provisional intervals from the frames analysed so far, replaced by the final ones', async () => {
    const native = new Native(bridge);
    const { store, infos } = await runTo(native, 69);
    native.send({ type: 'stopped' });
    await vi.waitFor(() => expect(store.state.run.phase).toBe('idle'));
    await vi.waitFor(() => expect(store.state.intervals).toHaveLength(1));
    expect(native.project.status).toBe('interrupted');
    expect(isProvisional(store.state)).toBe(true);
    expect(parseIntervals(native.intervals)).toEqual(store.state.intervals);
    expect(infos).toContain('Analisi fermata: puoi riprenderla quando vuoi.');

    await store.resume();
    await vi.waitFor(() => expect(store.state.run.phase).toBe('running'));
    native.send({ type: 'results', frames: Array.from({ length: 30 }, (_, i) => frame(70 + i)) });
    native.send({ type: 'ended' });
    await vi.waitFor(() => expect(native.project.status).toBe('completed'));
    await vi.waitFor(() => expect(isProvisional(store.state)).toBe(false));
    expect(store.state.intervals).toEqual(derive(store.state.rows, store.state.meta.rallyParams, null, 60));
    expect(infos).toContain('Analisi completata: 1 intervallo di gioco.');
  });

  it('keeps intervals edited by hand when it stops again', async () => {
    const native = new Native(bridge, { status: 'interrupted', progress: 0.5 });
    native.rows = Array.from({ length: 40 }, (_, i) => stored(i, i / FPS, ballAt(i)));
    native.source = '[{"start":0,"end":4,"selected":true}]';
    native.intervals = '[{"start":0,"end":3,"selected":true}]';
    const { store } = await openProject(native);
    await store.resume();
    await vi.waitFor(() => expect(store.state.run.phase).toBe('running'));
    native.send({ type: 'stopped' });
    await vi.waitFor(() => expect(store.state.run.phase).toBe('idle'));
    expect(store.state.intervals).toEqual([{ start: 0, end: 3, selected: true }]);
  });

  it('a run whose video is gone says so in Italian and names the file', async () => {
    const native = new Native(bridge);
    const { store, errors } = await openProject(native);
    await store.startFresh();
    await vi.waitFor(() => expect(store.state.run.phase).toBe('running'));
    native.send({ type: 'startError', stage: 'video', reason: '/v/finale.mp4: No such file or directory' });
    await vi.waitFor(() => expect(errors).toHaveLength(1));
    expect(errors[0]!.message).toMatch(/"finale\.mp4" non c'è più/);
    expect(errors[0]!.detail).toBe('video: /v/finale.mp4: No such file or directory');
    expect(native.project.status).toBe('error');
  });
});
