// One analysis run seen from the page: starts it, stores its frames in
// batches as they arrive, follows its progress and preview, keeps its log, and
// at its close saves what is left and says how it ended.
import { useRef, useState } from 'preact/hooks';
import {
  analysisStart,
  analysisStop,
  saveFrameResults,
  saveLogs,
  savePreview,
  saveTiming,
  updateProjectStatus,
  type FrameResultRow,
  type Point,
  type RunEvent,
  type RunRequest,
} from '../../api';
import { frameResultRow, readRunEvent, type RunClosing } from '../../logic/runMessages';
import { STATUS } from '../../ui/format';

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

interface Options {
  projectId: string;
  /** Each batch of rows once it is stored. */
  onRowsSaved: (rows: FrameResultRow[]) => void;
  onError: (error: unknown) => void;
  onClosed: (outcome: RunOutcome) => void;
}

const initialView = (logs: string[] = []): RunView => ({ phase: 'idle', done: 0, total: 0, remaining: null, preview: null, logs });

export function useAnalysisRun(options: Options) {
  const opts = useRef(options);
  opts.current = options;
  const [view, setView] = useState<RunView>(initialView());

  const run = useRef<{
    runId: number | null;
    area: Point[] | null;
    pending: FrameResultRow[];
    saving: Promise<void> | null;
    timer: number | null;
    lastStatus: number;
    startedAt: number;
    firstDone: number;
    done: number;
    total: number;
    preview: string | null;
    logs: string[];
    closed: boolean;
    failedOnce: boolean;
  } | null>(null);

  // Stores what is waiting, one batch at a time; a failed batch stays queued.
  const flush = (): Promise<void> => {
    const r = run.current;
    if (!r) return Promise.resolve();
    if (r.timer !== null) { clearTimeout(r.timer); r.timer = null; }
    if (r.saving) return r.saving.then(() => (r.pending.length > 0 ? flush() : undefined));
    if (r.pending.length === 0) return Promise.resolve();
    const batch = r.pending.splice(0, r.pending.length);
    r.saving = saveFrameResults({ projectId: opts.current.projectId, rows: batch })
      .then(() => {
        r.failedOnce = false;
        opts.current.onRowsSaved(batch);
      })
      .catch((error) => {
        r.pending.unshift(...batch);
        if (!r.failedOnce) opts.current.onError(error);
        r.failedOnce = true;
        throw error;
      })
      .finally(() => { r.saving = null; });
    return r.saving;
  };

  const schedule = () => {
    const r = run.current;
    if (!r) return;
    if (r.pending.length >= BATCH_ROWS) void flush().catch(() => {});
    else if (r.timer === null) r.timer = window.setTimeout(() => { r.timer = null; void flush().catch(() => {}); }, BATCH_MS);
  };

  const publish = () => {
    const r = run.current;
    if (!r) return;
    const elapsed = (performance.now() - r.startedAt) / 1000;
    const rate = (r.done - r.firstDone) / elapsed;
    const remaining = r.done - r.firstDone >= 5 && rate > 0 ? Math.max(0, (r.total - r.done) / rate) : null;
    setView((v) => ({ ...v, done: r.done, total: r.total, remaining, preview: r.preview, logs: r.logs }));
    const now = performance.now();
    if (now - r.lastStatus > STATUS_MS && r.total > 0) {
      r.lastStatus = now;
      updateProjectStatus({ projectId: opts.current.projectId, status: STATUS.analyzing, progress: Math.min(1, r.done / r.total) })
        .catch(() => {}); // the next update tries again
    }
  };

  const close = async (closing: RunClosing) => {
    const r = run.current;
    if (!r || r.closed) return;
    r.closed = true;
    setView((v) => ({ ...v, phase: 'saving' }));
    // Rows are retried a few times before the run's close is reported.
    for (let attempt = 0; attempt < 3 && r.pending.length > 0; attempt++) {
      try { await flush(); } catch { /* tried again below */ }
    }
    const elapsedSec = (performance.now() - r.startedAt) / 1000;
    const projectId = opts.current.projectId;
    const tasks: Promise<unknown>[] = [saveLogs({ projectId, logsJson: JSON.stringify(r.logs) })];
    if (closing.kind === 'ended') tasks.push(saveTiming({ projectId, elapsedSecs: elapsedSec }));
    if (r.preview) tasks.push(savePreview({ projectId, previewB64: r.preview }));
    for (const result of await Promise.allSettled(tasks)) {
      if (result.status === 'rejected') opts.current.onError(result.reason);
    }
    const outcome: RunOutcome = { closing, elapsedSec, preview: r.preview, unsaved: r.pending.length };
    setView((v) => ({ ...v, phase: 'idle', done: r.done, total: r.total, remaining: null }));
    run.current = null;
    opts.current.onClosed(outcome);
  };

  const onEvent = (event: RunEvent) => {
    const r = run.current;
    if (!r || r.closed) return;
    const update = readRunEvent(event);
    if (update.logLines.length > 0) {
      r.logs = [...r.logs, ...update.logLines].slice(-MAX_LOG_LINES);
    }
    if (update.frames.length > 0) {
      r.pending.push(...update.frames.map((f) => frameResultRow(f, r.area)));
      const last = update.frames[update.frames.length - 1]!;
      r.done = Math.max(r.done, last.frameIdx + 1);
      schedule();
    }
    if (update.previewJpeg) r.preview = update.previewJpeg;
    if (update.closing) void close(update.closing);
    else publish();
  };

  /** Starts a run; the request's startFrame tells where a resumed run goes on. */
  const start = async (request: RunRequest, area: Point[] | null, previousLogs: string[]) => {
    if (run.current) return;
    const logs = previousLogs.slice(-MAX_LOG_LINES);
    run.current = {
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
    setView({ phase: 'starting', done: request.startFrame, total: request.totalFrames ?? 0, remaining: null, preview: null, logs });
    try {
      const runId = await analysisStart(request, onEvent);
      const r = run.current;
      if (r && !r.closed) {
        r.runId = runId;
        setView((v) => ({ ...v, phase: v.phase === 'starting' ? 'running' : v.phase }));
      }
    } catch (error) {
      run.current = null;
      setView((v) => ({ ...v, phase: 'idle' }));
      throw error;
    }
  };

  const stop = async () => {
    const r = run.current;
    if (!r || r.runId === null) return;
    setView((v) => ({ ...v, phase: 'stopping' }));
    await analysisStop({ runId: r.runId });
  };

  const resetView = (logs: string[] = []) => setView(initialView(logs));

  return { view, start, stop, resetView, active: view.phase !== 'idle' };
}
