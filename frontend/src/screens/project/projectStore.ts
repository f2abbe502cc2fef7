// One open project's state and everything the user does with it: loading,
// the video and its playing area, the rally rules, the analysis run and its
// close, the intervals (derived, edited, saved) and the export. The screen
// subscribes and draws; every change the user makes is stored at once, and a
// failed store stays on screen with a way to try again.
import {
  analysisJournalClear,
  analysisPrepare,
  analysisRecover,
  confirmDialog,
  exportTrimmedVideo,
  getEditData,
  getFrameResults,
  getLastFrameIndex,
  getLogs,
  getProject,
  importVideo,
  initEditSource,
  listenExportProgress,
  notifyIfUnfocused,
  openDialog,
  resetProjectAnalysis,
  saveDialog,
  saveEditIntervals,
  saveFrameResults,
  savePoi,
  saveThumbnail,
  updateProjectResults,
  updateProjectStatus,
  updateProjectVideoPath,
  videoSrc,
} from '../../api';
import { polygonBounds, type VideoSize } from '../../logic/geometry';
import { fromRaw, parseIntervals, selectedIndices, serializeIntervals, type EditInterval } from '../../logic/intervals';
import { deriveRallies, framesFromRows, rallyIntervals, type RallyParams } from '../../logic/rallies';
import { frameResultRow, readRecoveredJournal } from '../../logic/runMessages';
import { buildRunRequest, type AnalysisSettings, type ResumePoint } from '../../logic/runRequest';
import { countOf, fileName, formatTime, STATUS } from '../../ui/format';
import type { Notices } from '../../ui/notices';
import type { ExportProgress, ExportResult, FrameEvent, FrameResultRow, Point, Project, StoredFrameResult } from '../../wire';
import { forgetStoppedByClose, stoppedByClose } from '../unfinishedRuns';
import { AnalysisRun, idleRunView, type RunOutcome, type RunView } from './analysisRun';
import { LatestSaver, parseMeta, serializeMeta, type ProjectMeta } from './projectData';
import { runEndText } from './runEndText';

export type Tab = 'analysis' | 'intervals' | 'export';
export type SaveState = 'saved' | 'saving' | 'failed';
export type VideoInfo = VideoSize & { duration: number };

export interface ProjectState {
  loading: boolean;
  project: Project | null;
  meta: ProjectMeta;
  video: VideoInfo | null;
  videoFailed: string | null;
  rows: FrameResultRow[];
  intervals: EditInterval[];
  /** The intervals the analysis gave, which "Ripristina" brings back; null before any. */
  source: EditInterval[] | null;
  current: number | null;
  saveState: SaveState;
  tab: Tab;
  /** An unfinished analysis with stored frames can go on. */
  resumable: boolean;
  /** The analysis stopped because the application was closed. */
  stoppedByClose: boolean;
  recoverable: { frames: FrameEvent[]; busy: boolean } | null;
  savedLogs: string[];
  run: RunView;
  exporting: boolean;
  exportProgress: ExportProgress | null;
  exportResult: ExportResult | null;
}

/** Why the screen goes back to the list by itself (the project is gone). */
export interface LeaveFailure {
  error: unknown;
  message: string;
}

export interface ProjectDeps {
  projectId: string;
  notices: Notices;
  /** Back to the list, with a failure to show there (the project is gone). */
  leave: (failure?: LeaveFailure) => void;
  /** A still of the video at `at` seconds as base64 JPEG. */
  thumbnail: (src: string, at: number) => Promise<string>;
}

const RECOVER_BATCH = 500;
const VIDEO_EXTENSIONS = ['mp4', 'mov', 'm4v', 'mkv', 'avi', 'webm', 'mts', 'm2ts', 'mpg', 'mpeg', 'wmv'];

const toRow = (r: StoredFrameResult): FrameResultRow => ({
  frameIndex: r.frame_index,
  timestamp: r.timestamp,
  hasBall: r.has_ball,
  conf: r.conf,
  posX: r.pos_x,
  posY: r.pos_y,
});

/** The intervals the rally rules give for the stored frames. */
export function derive(rows: readonly FrameResultRow[], params: RallyParams, area: Point[] | null, duration: number | null): EditInterval[] {
  return fromRaw(rallyIntervals(deriveRallies(framesFromRows(rows), params, area, duration)));
}

const sameIntervals = (a: readonly EditInterval[] | null, b: readonly EditInterval[] | null) =>
  !!a && !!b && a.length === b.length && a.every((x, i) => x.start === b[i]!.start && x.end === b[i]!.end);

/** Intervals derived from an analysis that has not finished: the final ones replace them. */
export const isProvisional = (s: ProjectState) =>
  s.source !== null && !!s.project && s.project.status !== STATUS.completed;

export function initialState(): ProjectState {
  return {
    loading: true,
    project: null,
    meta: parseMeta(null),
    video: null,
    videoFailed: null,
    rows: [],
    intervals: [],
    source: null,
    current: null,
    saveState: 'saved',
    tab: 'analysis',
    resumable: false,
    stoppedByClose: false,
    recoverable: null,
    savedLogs: [],
    run: idleRunView(),
    exporting: false,
    exportProgress: null,
    exportResult: null,
  };
}

export class ProjectStore {
  private current: ProjectState = initialState();
  private readonly listeners = new Set<(state: ProjectState) => void>();
  private wantThumbnail = false;
  /** What the "Riprova" of a failed interval save runs again. */
  private retryEdits: () => void = () => {};
  readonly run: AnalysisRun;
  private readonly editSaver: LatestSaver<string>;
  private readonly metaSaver: LatestSaver<ProjectMeta>;

  constructor(private readonly deps: ProjectDeps) {
    const { projectId, notices } = deps;
    this.editSaver = new LatestSaver<string>(
      (intervalsJson) => saveEditIntervals({ projectId, intervalsJson }),
      (saveState, error) => {
        this.set({ saveState });
        if (saveState === 'failed') {
          this.retryEdits = () => void this.editSaver.retry();
          notices.error(error, undefined, { label: 'Riprova', run: () => this.retrySave() });
        }
      },
    );
    // The page's JSON lives in results_json, whose command also marks the
    // project "completed": the status it had is written back right after.
    this.metaSaver = new LatestSaver<ProjectMeta>(
      async (m) => {
        await updateProjectResults({ projectId, resultsJson: serializeMeta(m) });
        const p = this.current.project;
        if (p && p.status !== STATUS.completed) await updateProjectStatus({ projectId, status: p.status, progress: p.progress });
      },
      (state, error) => {
        if (state === 'failed') notices.error(error, undefined, { label: 'Riprova', run: () => void this.metaSaver.retry() });
      },
    );
    this.run = new AnalysisRun({
      projectId,
      onView: (run) => this.set({ run }),
      onRowsSaved: (batch) => this.set({ rows: [...this.current.rows, ...batch] }),
      onError: (error) => notices.error(error),
      onClosed: (outcome) => void this.onRunClosed(outcome),
    });
  }

  get state(): ProjectState {
    return this.current;
  }

  subscribe(listener: (state: ProjectState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<ProjectState>) {
    this.current = { ...this.current, ...patch };
    for (const listener of this.listeners) listener(this.current);
  }

  private get projectId() {
    return this.deps.projectId;
  }

  /** The user's answer to a warning question; a dialog that fails to show is a failure on screen and a no. */
  private ask(title: string, okLabel: string, message: string): Promise<boolean> {
    return confirmDialog(message, { title, kind: 'warning', okLabel, cancelLabel: 'Annulla' }).catch((error) => {
      this.deps.notices.error(error);
      return false;
    });
  }

  private async setStatus(status: string, progress: number) {
    const p = this.current.project;
    if (p) this.set({ project: { ...p, status, progress } });
    try {
      await updateProjectStatus({ projectId: this.projectId, status, progress });
    } catch (error) {
      this.deps.notices.error(error);
    }
  }

  // ---------------------------------------------------------------- loading

  async load(): Promise<void> {
    const { projectId, notices } = this.deps;
    analysisPrepare().catch(() => {}); // only a warm-up: the run reports its own failures
    this.set({ loading: true });
    try {
      const p = await getProject({ projectId });
      if (!p) {
        this.deps.leave({ error: new Error(`project ${projectId} not found`), message: 'Il progetto non esiste più.' });
        return;
      }
      const rows = (await getFrameResults({ projectId })).map(toRow);
      const edits = await getEditData({ projectId });
      const list = parseIntervals(edits?.intervals_json ?? null);
      let savedLogs: string[] = [];
      try {
        const logs = await getLogs({ projectId });
        const parsed: unknown = logs ? JSON.parse(logs) : [];
        savedLogs = Array.isArray(parsed) ? parsed.filter((l): l is string => typeof l === 'string') : [];
      } catch {
        // a log that does not read is only a log
      }
      const cutOff = p.status === STATUS.analyzing || (p.status === STATUS.interrupted && stoppedByClose(projectId));
      this.set({
        project: p,
        meta: parseMeta(p.results_json),
        rows,
        intervals: list ?? [],
        source: parseIntervals(edits?.source_intervals_json ?? null),
        tab: list && list.length > 0 ? 'intervals' : 'analysis',
        savedLogs,
        resumable: (p.status === STATUS.analyzing || p.status === STATUS.interrupted) && rows.length > 0,
        stoppedByClose: cutOff,
      });
      if (cutOff) await this.recover(p, rows);
      this.deriveMissing();
    } catch (error) {
      notices.error(error, undefined, { label: 'Riprova', run: () => void this.load() });
    } finally {
      this.set({ loading: false });
    }
  }

  // A run cut off by the application's close: a run still alive is stopped,
  // and the frames its journal holds beyond the stored ones are offered back.
  private async recover(p: Project, stored: FrameResultRow[]) {
    try {
      const answer = await analysisRecover({ projectId: this.projectId });
      const last = stored.reduce((m, r) => Math.max(m, r.frameIndex), -1);
      const frames = answer.journal ? readRecoveredJournal(answer.journal).frames.filter((f) => f.frameIdx > last) : [];
      if (frames.length > 0) this.set({ recoverable: { frames, busy: false } });
      else if (answer.journal) await analysisJournalClear({ projectId: this.projectId });
      if (p.status !== STATUS.interrupted) await this.setStatus(STATUS.interrupted, p.progress);
      this.set({ resumable: stored.length > 0 || frames.length > 0 });
    } catch (error) {
      this.deps.notices.error(error);
    }
  }

  async takeJournal(): Promise<void> {
    const recoverable = this.current.recoverable;
    if (!recoverable || recoverable.busy) return;
    this.set({ recoverable: { ...recoverable, busy: true } });
    try {
      const area = this.current.meta.area;
      const recovered = recoverable.frames.map((f) => frameResultRow(f, area));
      for (let i = 0; i < recovered.length; i += RECOVER_BATCH) {
        const batch = recovered.slice(i, i + RECOVER_BATCH);
        await saveFrameResults({ projectId: this.projectId, rows: batch });
        this.set({ rows: [...this.current.rows, ...batch] });
      }
      await analysisJournalClear({ projectId: this.projectId });
      this.set({ recoverable: null, resumable: true });
      this.deps.notices.info(`Recuperati ${recovered.length} fotogrammi.`);
      this.deriveMissing();
    } catch (error) {
      const r = this.current.recoverable;
      if (r) this.set({ recoverable: { ...r, busy: false } });
      this.deps.notices.error(error);
    }
  }

  async dropJournal(): Promise<void> {
    try {
      await analysisJournalClear({ projectId: this.projectId });
      this.set({ recoverable: null });
    } catch (error) {
      this.deps.notices.error(error);
    }
  }

  // ------------------------------------------------------------------ view

  setTab(tab: Tab) {
    this.set({ tab });
  }

  select(index: number | null) {
    const n = this.current.intervals.length;
    this.set({ current: index !== null && index >= 0 && index < n ? index : null });
  }

  // ----------------------------------------------------------------- video

  videoLoaded(video: VideoInfo) {
    this.set({ video, videoFailed: null });
    if (this.wantThumbnail) {
      this.wantThumbnail = false;
      void this.makeThumbnail(Math.min(1, video.duration / 2));
    }
    this.deriveMissing();
  }

  videoFailedToLoad(code: number | undefined) {
    const path = this.current.project?.video_path;
    this.set({ videoFailed: `media error ${code ?? ''}` });
    this.deps.notices.error(new Error(`media error ${code ?? ''} for ${path}`),
      'Impossibile riprodurre il video: il file manca o il formato non è supportato.');
  }

  async chooseVideo(importIt: boolean): Promise<void> {
    const p = this.current.project;
    if (!p) return;
    const { projectId } = this;
    try {
      const path = await openDialog({
        title: importIt ? 'Scegli il video da importare nel progetto' : 'Scegli il video della partita',
        filters: [{ name: 'Video', extensions: VIDEO_EXTENSIONS }],
      });
      if (!path) return;
      if (importIt) {
        const sure = await this.ask('Importa video', 'Sposta nel progetto',
          `Il file "${fileName(path)}" verrà SPOSTATO nella cartella del progetto: non sarà più dove si trova ora ` +
            'e verrà eliminato insieme al progetto. Continuare?');
        if (!sure) return;
      }
      if (this.current.rows.length > 0 || this.current.source !== null) {
        const sure = await this.ask('Cambia video', 'Cambia video',
          'Con un altro video, i risultati dell\'analisi e gli intervalli di questo progetto verranno eliminati. Continuare?');
        if (!sure) return;
        await resetProjectAnalysis({ projectId });
        await this.metaSaver.push(this.current.meta); // the reset also clears the page's JSON
        this.set({ rows: [], intervals: [], source: null, current: null, resumable: false, stoppedByClose: false });
        this.run.resetView();
      }
      const videoPath = importIt ? await importVideo({ projectId, path }) : path;
      await updateProjectVideoPath({ projectId, videoPath });
      this.wantThumbnail = true;
      this.set({ video: null, videoFailed: null });
      const fresh = await getProject({ projectId });
      if (fresh) this.set({ project: fresh });
    } catch (error) {
      this.deps.notices.error(error);
    }
  }

  private async makeThumbnail(at: number) {
    const path = this.current.project?.video_path;
    if (!path) return;
    try {
      const b64 = await this.deps.thumbnail(videoSrc(path), at);
      await saveThumbnail({ projectId: this.projectId, thumbnailB64: b64 });
    } catch (error) {
      this.deps.notices.error(error, 'Impossibile creare la miniatura del progetto.');
    }
  }

  // ------------------------------------------------------- area and rules

  private changeMeta(meta: ProjectMeta) {
    this.set({ meta });
    void this.metaSaver.push(meta);
  }

  changeSettings(settings: AnalysisSettings) {
    this.changeMeta({ ...this.current.meta, settings });
  }

  async saveArea(area: Point[] | null): Promise<void> {
    const previous = this.current.meta;
    const next = { ...previous, area };
    if (!(await this.mayRederive())) return;
    this.changeMeta(next);
    if (area) {
      const bounds = polygonBounds(area);
      if (bounds) savePoi({ projectId: this.projectId, ...bounds }).catch((error) => this.deps.notices.error(error));
    }
    await this.rederive();
  }

  /**
   * New rally rules re-derive the intervals. When that would replace edits
   * made by hand the user is asked first; "Annulla" keeps the rules and the
   * intervals as they were, and nothing is stored.
   */
  async changeParams(rallyParams: RallyParams): Promise<void> {
    const previous = this.current.meta;
    const next = { ...previous, rallyParams };
    this.set({ meta: next }); // the field shows the new value while the user is asked
    if (!(await this.mayRederive())) {
      if (this.current.meta === next) this.set({ meta: previous });
      return;
    }
    this.changeMeta(next);
    await this.rederive();
  }

  private hasManualEdits() {
    const { intervals, source } = this.current;
    return source !== null && !sameIntervals(intervals, source);
  }

  /** True when derived intervals may replace the current ones (asked when edited by hand). */
  private async mayRederive(): Promise<boolean> {
    if (this.current.rows.length === 0 || !this.hasManualEdits()) return true;
    return this.ask('Ricalcola intervalli', 'Ricalcola',
      'Ricalcolare gli intervalli con le nuove regole? Le modifiche fatte a mano agli intervalli verranno sostituite.');
  }

  private async rederive() {
    const { rows, meta, video } = this.current;
    if (rows.length === 0) return;
    await this.applyDerived(derive(rows, meta.rallyParams, meta.area, video?.duration ?? null));
  }

  /** New derived intervals: they become both the current and the restorable list. */
  private async applyDerived(list: EditInterval[]) {
    this.set({ intervals: list, source: list, current: null });
    try {
      await initEditSource({ projectId: this.projectId, intervalsJson: serializeIntervals(list) });
      this.set({ saveState: 'saved' });
    } catch (error) {
      this.set({ saveState: 'failed' });
      this.retryEdits = () => void this.applyDerived(list);
      this.deps.notices.error(error, undefined, { label: 'Riprova', run: () => this.retrySave() });
    }
  }

  // Frames stored without intervals (a run closed while the page was away, or
  // one from before intervals were derived at a stop): derived once, as soon
  // as the video's length is known.
  private deriveMissing() {
    const { video, rows, source, project } = this.current;
    const ran = project?.status === STATUS.interrupted || project?.status === STATUS.completed;
    if (video && rows.length > 0 && source === null && ran && !this.run.active) void this.rederive();
  }

  // ------------------------------------------------------------- intervals

  /** Shows an edit at once and stores it. */
  applyEdit(intervals: EditInterval[], index: number | null) {
    this.set({ intervals, current: index !== null && index >= 0 && index < intervals.length ? index : null });
    void this.editSaver.push(serializeIntervals(intervals));
  }

  retrySave() {
    this.retryEdits();
  }

  async restore(): Promise<void> {
    const source = this.current.source;
    if (!source) return;
    const sure = await this.ask('Ripristina', 'Ripristina',
      'Tornare agli intervalli ricavati dall\'analisi? Le modifiche fatte a mano verranno perse.');
    if (sure) this.applyEdit(source.map((i) => ({ ...i })), null);
  }

  // ------------------------------------------------------------------- run

  private async onRunClosed(outcome: RunOutcome) {
    const { closing } = outcome;
    const { notices } = this.deps;
    const name = this.current.project?.name ?? '';
    const { done, total } = this.current.run;
    const lastProgress = total > 0 ? Math.min(1, done / total) : 0;
    if (outcome.unsaved > 0) {
      notices.error(new Error(`${outcome.unsaved} rows not stored`),
        `${outcome.unsaved} fotogrammi analizzati non sono stati salvati: riprendendo l'analisi verranno analizzati di nuovo.`);
    }
    const { rows, meta, video } = this.current;
    const derived = () => derive(rows, meta.rallyParams, meta.area, video?.duration ?? null);
    if (closing.kind === 'ended' && outcome.unsaved === 0) {
      const p = this.current.project;
      if (p) this.set({ project: { ...p, status: STATUS.completed, progress: 1 } });
      const list = derived();
      await this.applyDerived(list);
      await this.metaSaver.push(meta).catch(() => {});
      await this.setStatus(STATUS.completed, 1);
      this.set({ resumable: false, tab: 'intervals' });
      const first = list[0];
      void this.makeThumbnail(first ? (first.start + first.end) / 2 : Math.min(1, (video?.duration ?? 2) / 2));
      const found = countOf(list.length, 'intervallo di gioco', 'intervalli di gioco');
      notices.info(`Analisi completata: ${found}.`);
      notifyIfUnfocused({ title: 'Analisi completata', body: `${name}: ${found} ${list.length === 1 ? 'trovato' : 'trovati'}.` }).catch(() => {});
      return;
    }
    const failed = closing.kind === 'error' || closing.kind === 'startError';
    await this.setStatus(failed && rows.length === 0 ? STATUS.error : STATUS.interrupted, lastProgress);
    this.set({ resumable: rows.length > 0 });
    // The frames analysed so far give provisional intervals (kept when edited by hand).
    if (rows.length > 0 && !this.hasManualEdits()) await this.applyDerived(derived());
    const text = runEndText(closing, this.current.project?.video_path ?? null);
    if (text) {
      notices.error(new Error('reason' in closing ? closing.reason : ''), text);
      notifyIfUnfocused({ title: text, body: name }).catch(() => {});
    } else {
      notices.info('Analisi fermata: puoi riprenderla quando vuoi.');
    }
  }

  private async startRun(resume: ResumePoint | null) {
    const { project: p, video: v, meta: m } = this.current;
    if (!p?.video_path || !v) return;
    try {
      const request = buildRunRequest(
        { projectId: this.projectId, title: p.name, videoPath: p.video_path, durationSec: v.duration, area: m.area },
        m.settings,
        resume,
      );
      // The settings a run used are kept with the project, for resuming it.
      await this.metaSaver.push(m);
      await this.metaSaver.flush();
      await this.setStatus(STATUS.analyzing, request.totalFrames ? request.startFrame / request.totalFrames : 0);
      forgetStoppedByClose(this.projectId);
      this.set({ tab: 'analysis', stoppedByClose: false });
      await this.run.start(request, m.area, resume ? this.current.savedLogs.concat(this.run.view.logs) : []);
    } catch (error) {
      await this.setStatus(resume ? STATUS.interrupted : STATUS.idle, this.current.project?.progress ?? 0);
      this.deps.notices.error(error, 'Impossibile avviare l\'analisi.');
    }
  }

  async startFresh(): Promise<void> {
    const { rows, source, project } = this.current;
    if (rows.length > 0 || source !== null || project?.status === STATUS.completed) {
      const sure = await this.ask('Analizza di nuovo', 'Analizza di nuovo',
        'Analizzare di nuovo il video? I risultati dell\'analisi e gli intervalli, anche quelli modificati a mano, verranno eliminati.');
      if (!sure) return;
      try {
        await resetProjectAnalysis({ projectId: this.projectId });
      } catch (error) {
        this.deps.notices.error(error);
        return;
      }
      const p = this.current.project;
      this.set({
        rows: [], intervals: [], source: null, current: null, savedLogs: [], resumable: false, exportResult: null,
        project: p ? { ...p, status: STATUS.idle, progress: 0, results_json: null } : p,
      });
      this.run.resetView();
    }
    await this.startRun(null);
  }

  async resume(): Promise<void> {
    const { projectId } = this;
    try {
      const lastIndex = await getLastFrameIndex({ projectId });
      if (lastIndex === null) {
        await this.startRun(null);
        return;
      }
      let last = this.current.rows.find((r) => r.frameIndex === lastIndex);
      if (!last) {
        const rows = (await getFrameResults({ projectId })).map(toRow);
        this.set({ rows });
        last = rows.find((r) => r.frameIndex === lastIndex);
      }
      if (!last) throw new Error(`frame ${lastIndex} is not among the stored results`);
      await this.startRun({ lastFrameIndex: lastIndex, lastTimestamp: last.timestamp });
    } catch (error) {
      this.deps.notices.error(error, 'Impossibile riprendere l\'analisi.');
    }
  }

  stop() {
    this.run.stop().catch((error) => this.deps.notices.error(error));
  }

  // ------------------------------------------------------------------ export

  /** Exports the chosen intervals into a file the user picks. */
  async runExport(): Promise<void> {
    const p = this.current.project;
    const { notices } = this.deps;
    if (!p || this.current.exporting) return;
    try {
      await this.editSaver.flush();
    } catch (error) {
      notices.error(error, 'Le modifiche agli intervalli non sono salvate: salvale prima di esportare.',
        { label: 'Riprova', run: () => this.retrySave() });
      return;
    }
    let outputPath: string | null;
    try {
      const base = p.name.replace(/[\\/:*?"<>|]+/g, ' ').trim() || 'video';
      outputPath = await saveDialog({
        title: 'Esporta i rally in un video',
        defaultPath: `${base} - rally.mp4`,
        filters: [{ name: 'Video MP4', extensions: ['mp4'] }],
      });
    } catch (error) {
      notices.error(error);
      return;
    }
    if (!outputPath) return;
    const list = this.current.intervals;
    const chosen = selectedIndices(list);
    this.set({ exporting: true, exportResult: null, exportProgress: null });
    const stop = listenExportProgress((exportProgress) => this.set({ exportProgress }));
    try {
      const result = await exportTrimmedVideo({
        projectId: this.projectId,
        outputPath,
        selectedIndices: chosen.length === list.length ? null : chosen,
      });
      this.set({ exportResult: result });
      notifyIfUnfocused({ title: 'Esportazione completata', body: `${fileName(result.outputPath)} · ${formatTime(result.totalSeconds)}` })
        .catch(() => {});
    } catch (error) {
      notices.error(error);
    } finally {
      stop();
      this.set({ exporting: false });
    }
  }
}
