// One analysis run seen from the page: starts it, stores its frames in
// batches as they arrive, follows its progress and preview, keeps its log, and
// at its close saves what is left and says how it ended.
import {
  analysisStart,
  analysisStop,
  saveFrameResults,
  saveLogs,
  savePreview,
  saveTiming,
  updateProjectStatus,
} from '../../api';
import { frameResultRow, readRunEvent, type RunClosing } from '../../logic/runMessages';
import { STATUS } from '../../ui/format';
import type { FrameResultRow, Point, RunEvent, RunRequest } from '../../wire';

export type RunPhase = 'idle' | 'starting' | 'running' | 'stopping' | 'saving';

export interface RunView {
  phase: RunPhase;
  /** Frames done (counted from frame 0, a resumed run included) and the total. */
  done: number;
  total: number;
  /** Seconds left, null until the rate is known. */
  remaining: number | null;
  preview: string | null;
  logs: string[];
}

export interface RunOutcome {
  closing: RunClosing;
  elapsedSec: number;
  preview: string | null;
  /** Rows that could not be stored (kept so nothing is lost silently). */
  unsaved: number;
}

const BATCH_ROWS = 40;
const BATCH_MS = 1000;
const STATUS_MS = 2000;
const MAX_LOG_LINES = 4000;

export interface RunCallbacks {
  projectId: string;
  /** The run's view changed. */
  onView: (view: RunView) => void;
  /** Each batch of rows once it is stored. */
  onRowsSaved: (rows: FrameResultRow[]) => void;
  onError: (error: unknown) => void;
  onClosed: (outcome: RunOutcome) => void;
}

export const idleRunView = (logs: string[] = []): RunView => ({ phase: 'idle', done: 0, total: 0, remaining: null, preview: null, logs });

interface Live {
  runId: number | null;
  area: Point[] | null;
  pending: FrameResultRow[];
  saving: Promise<void> | null;
  timer: ReturnType<typeof setTimeout> | null;
  lastStatus: number;
  startedAt: number;
  firstDone: number;
  done: number;
  total: number;
  preview: string | null;
  logs: string[];
  closed: boolean;
  failedOnce: boolean;
}

export class AnalysisRun {
  private live: Live | null = null;
  private current: RunView = idleRunView();

  constructor(private readonly callbacks: RunCallbacks) {}

  get view(): RunView {
    return this.current;
  }

  get active(): boolean {
    return this.current.phase !== 'idle';
  }

  private setView(patch: Partial<RunView>) {
    this.current = { ...this.current, ...patch };
    this.callbacks.onView(this.current);
  }

  resetView(logs: string[] = []) {
    this.current = idleRunView(logs);
    this.callbacks.onView(this.current);
  }

  /** Starts a run; the request's startFrame tells where a resumed run goes on. */
  async start(request: RunRequest, area: Point[] | null, previousLogs: string[]): Promise<void> {
    if (this.live) return;
    const logs = previousLogs.slice(-MAX_LOG_LINES);
    const r: Live = {
      runId: null,
      area,
      pending: [],
      saving: null,
      timer: null,
      lastStatus: 0,
      startedAt: performance.now(),
      firstDone: request.startFrame,
      done: request.startFrame,
      total: request.totalFrames ?? 0,
      preview: null,
      logs,
      closed: false,
      failedOnce: false,
    };
    this.live = r;
    this.current = { phase: 'starting', done: request.startFrame, total: request.totalFrames ?? 0, remaining: null, preview: null, logs };
    this.callbacks.onView(this.current);
    try {
      const runId = await analysisStart(request, (event) => this.onEvent(r, event));
      if (!r.closed) {
        r.runId = runId;
        if (this.current.phase === 'starting') this.setView({ phase: 'running' });
      }
    } catch (error) {
      if (this.live === r) this.live = null;
      this.setView({ phase: 'idle' });
      throw error;
    }
  }

  async stop(): Promise<void> {
    const r = this.live;
    if (!r || r.runId === null) return;
    this.setView({ phase: 'stopping' });
    await analysisStop({ runId: r.runId });
  }

  // Stores what is waiting, one batch at a time; a failed batch stays queued.
  private flush(r: Live): Promise<void> {
    if (r.timer !== null) { clearTimeout(r.timer); r.timer = null; }
    if (r.saving) return r.saving.then(() => (r.pending.length > 0 ? this.flush(r) : undefined));
    if (r.pending.length === 0) return Promise.resolve();
    const batch = r.pending.splice(0, r.pending.length);
    r.saving = saveFrameResults({ projectId: this.callbacks.projectId, rows: batch })
      .then(() => {
        r.failedOnce = false;
        this.callbacks.onRowsSaved(batch);
      })
      .catch((error) => {
        r.pending.unshift(...batch);
        if (!r.failedOnce) this.callbacks.onError(error);
        r.failedOnce = true;
        throw error;
      })
      .finally(() => { r.saving = null; });
    return r.saving;
  }

  private schedule(r: Live) {
    if (r.pending.length >= BATCH_ROWS) void this.flush(r).catch(() => {});
    else if (r.timer === null) r.timer = setTimeout(() => { r.timer = null; void this.flush(r).catch(() => {}); }, BATCH_MS);
  }

  private publish(r: Live) {
    const elapsed = (performance.now() - r.startedAt) / 1000;
    const rate = (r.done - r.firstDone) / elapsed;
    const remaining = r.done - r.firstDone >= 5 && rate > 0 ? Math.max(0, (r.total - r.done) / rate) : null;
    this.setView({ done: r.done, total: r.total, remaining, preview: r.preview, logs: r.logs });
    const now = performance.now();
    if (now - r.lastStatus > STATUS_MS && r.total > 0) {
      r.lastStatus = now;
      updateProjectStatus({ projectId: this.callbacks.projectId, status: STATUS.analyzing, progress: Math.min(1, r.done / r.total) })
        .catch(() => {}); // the next update tries again
    }
  }

  private async close(r: Live, closing: RunClosing) {
    if (r.closed) return;
    r.closed = true;
    this.setView({ phase: 'saving' });
    // Rows are retried a few times before the run's close is reported.
    for (let attempt = 0; attempt < 3 && r.pending.length > 0; attempt++) {
      try { await this.flush(r); } catch { /* tried again below */ }
    }
    const elapsedSec = (performance.now() - r.startedAt) / 1000;
    const projectId = this.callbacks.projectId;
    const tasks: Promise<unknown>[] = [saveLogs({ projectId, logsJson: JSON.stringify(r.logs) })];
    if (closing.kind === 'ended') tasks.push(saveTiming({ projectId, elapsedSecs: elapsedSec }));
    if (r.preview) tasks.push(savePreview({ projectId, previewB64: r.preview }));
    for (const result of await Promise.allSettled(tasks)) {
      if (result.status === 'rejected') this.callbacks.onError(result.reason);
    }
    const outcome: RunOutcome = { closing, elapsedSec, preview: r.preview, unsaved: r.pending.length };
    if (this.live === r) this.live = null;
    this.setView({ phase: 'idle', done: r.done, total: r.total, remaining: null });
    this.callbacks.onClosed(outcome);
  }

  private onEvent(r: Live, event: RunEvent) {
    if (r.closed) return;
    const update = readRunEvent(event);
    if (update.logLines.length > 0) {
      r.logs = [...r.logs, ...update.logLines].slice(-MAX_LOG_LINES);
    }
    if (update.frames.length > 0) {
      r.pending.push(...update.frames.map((f) => frameResultRow(f, r.area)));
      const last = update.frames[update.frames.length - 1]!;
      r.done = Math.max(r.done, last.frameIdx + 1);
      this.schedule(r);
    }
    if (update.previewJpeg) r.preview = update.previewJpeg;
    if (update.closing) void this.close(r, update.closing);
    else this.publish(r);
  }
}
