// One project: the video with its playing area, the timeline of detections
// and intervals, and the tabs for analysis, interval editing and export.
// Every change the user makes is stored at once; a failed store stays on
// screen and is offered again.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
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
  revealInFolder,
  saveDialog,
  saveEditIntervals,
  saveFrameResults,
  savePoi,
  saveThumbnail,
  updateProjectResults,
  updateProjectStatus,
  updateProjectVideoPath,
  videoSrc,
  type ExportProgress,
  type ExportResult,
  type FrameEvent,
  type FrameResultRow,
  type Point,
  type Project,
  type StoredFrameResult,
} from '../../api';
import { polygonBounds, type VideoSize } from '../../logic/geometry';
import {
  addInterval,
  deleteInterval,
  fromRaw,
  mergeIntervals,
  moveEdge,
  parseIntervals,
  selectedIndices,
  serializeIntervals,
  setAllSelected,
  setSelected,
  splitAt,
  totalLength,
  type EditInterval,
} from '../../logic/intervals';
import { deriveRallies, framesFromRows, rallyIntervals, type RallyParams } from '../../logic/rallies';
import { buildRunRequest, type AnalysisSettings, type ResumePoint } from '../../logic/runRequest';
import { frameResultRow, readRecoveredJournal } from '../../logic/runMessages';
import { fileName, formatTime, STATUS } from '../../ui/format';
import { useNotices } from '../../ui/notices';
import { AnalysisPanel } from './AnalysisPanel';
import { AreaOverlay } from './AreaOverlay';
import { ExportPanel } from './ExportPanel';
import { IntervalsPanel, type SaveState } from './IntervalsPanel';
import { LatestSaver, parseMeta, serializeMeta, type ProjectMeta } from './projectData';
import { captureThumbnail } from './thumbnail';
import { Timeline } from './Timeline';
import { useAnalysisRun, type RunOutcome } from './useAnalysisRun';

const VIDEO_EXTENSIONS = ['mp4', 'mov', 'm4v', 'mkv', 'avi', 'webm', 'mts', 'm2ts', 'mpg', 'mpeg', 'wmv'];
const STEP_SEC = 1;
const FINE_STEP_SEC = 1 / 30;
const ADD_SEC = 5;
const RECOVER_BATCH = 500;

type Tab = 'analysis' | 'intervals' | 'export';

const toRow = (r: StoredFrameResult): FrameResultRow => ({
  frameIndex: r.frame_index,
  timestamp: r.timestamp,
  hasBall: r.has_ball,
  conf: r.conf,
  posX: r.pos_x,
  posY: r.pos_y,
});

function derive(rows: readonly FrameResultRow[], params: RallyParams, area: Point[] | null, duration: number | null): EditInterval[] {
  return fromRaw(rallyIntervals(deriveRallies(framesFromRows(rows), params, area, duration)));
}

const sameIntervals = (a: readonly EditInterval[] | null, b: readonly EditInterval[] | null) =>
  !!a && !!b && a.length === b.length && a.every((x, i) => x.start === b[i]!.start && x.end === b[i]!.end);

const isTyping = (target: EventTarget | null) =>
  target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));

// Space on a focused button or disclosure presses it; the player must not toggle too.
const pressesControl = (target: EventTarget | null) =>
  target instanceof HTMLElement && ['BUTTON', 'SUMMARY', 'A'].includes(target.tagName);

export function ProjectView({ projectId, onBack }: { projectId: string; onBack: () => void }) {
  const notices = useNotices();
  const [project, setProject] = useState<Project | null>(null);
  const [meta, setMeta] = useState<ProjectMeta>(parseMeta(null));
  const [video, setVideo] = useState<(VideoSize & { duration: number }) | null>(null);
  const [videoFailed, setVideoFailed] = useState<string | null>(null);
  const [rows, setRows] = useState<FrameResultRow[]>([]);
  const [intervals, setIntervals] = useState<EditInterval[]>([]);
  const [source, setSource] = useState<EditInterval[] | null>(null);
  const [current, setCurrentState] = useState<number | null>(null);
  // The keys act on the interval chosen last, even before the page has re-rendered.
  const currentRef = useRef<number | null>(null);
  const setCurrent = (index: number | null) => {
    currentRef.current = index;
    setCurrentState(index);
  };
  const [saveState, setSaveState] = useState<SaveState>('saved');
  const [tab, setTab] = useState<Tab>('analysis');
  const [drawing, setDrawing] = useState(false);
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [resumable, setResumable] = useState(false);
  const [recoverable, setRecoverable] = useState<{ frames: FrameEvent[]; busy: boolean } | null>(null);
  const [savedLogs, setSavedLogs] = useState<string[]>([]);
  const [exportProgress, setExportProgress] = useState<ExportProgress | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exportResult, setExportResult] = useState<ExportResult | null>(null);
  const [loading, setLoading] = useState(true);

  const player = useRef<HTMLVideoElement>(null);
  const stopAt = useRef<number | null>(null);
  const wantThumb = useRef(false);
  // Values the event handlers read without waiting for a render.
  const live = useRef({ project, meta, rows, intervals, source, video });
  live.current = { project, meta, rows, intervals, source, video };

  // What the "Riprova" of a failed interval save runs again.
  const retrySave = useRef<() => void>(() => {});
  const editSaver = useMemo(
    () =>
      new LatestSaver<string>(
        (intervalsJson) => saveEditIntervals({ projectId, intervalsJson }),
        (state, error) => {
          setSaveState(state);
          if (state === 'failed') {
            retrySave.current = () => void editSaver.retry();
            notices.error(error, undefined, { label: 'Riprova', run: retrySave.current });
          }
        },
      ),
    [projectId],
  );

  // The page's JSON lives in results_json, whose command also marks the
  // project "completed": the status it had is written back right after.
  const metaSaver = useMemo(
    () =>
      new LatestSaver<ProjectMeta>(
        async (m) => {
          await updateProjectResults({ projectId, resultsJson: serializeMeta(m) });
          const p = live.current.project;
          if (p && p.status !== STATUS.completed) {
            await updateProjectStatus({ projectId, status: p.status, progress: p.progress });
          }
        },
        (state, error) => {
          if (state === 'failed') notices.error(error, undefined, { label: 'Riprova', run: () => void metaSaver.retry() });
        },
      ),
    [projectId],
  );

  const setStatus = async (status: string, progress: number) => {
    setProject((p) => (p ? { ...p, status, progress } : p));
    if (live.current.project) live.current.project = { ...live.current.project, status, progress };
    try {
      await updateProjectStatus({ projectId, status, progress });
    } catch (error) {
      notices.error(error);
    }
  };

  // ---------------------------------------------------------------- loading

  const load = async () => {
    setLoading(true);
    try {
      const p = await getProject({ projectId });
      if (!p) {
        notices.error(new Error(`project ${projectId} not found`), 'Il progetto non esiste più.');
        onBack();
        return;
      }
      setProject(p);
      const m = parseMeta(p.results_json);
      setMeta(m);
      const stored = (await getFrameResults({ projectId })).map(toRow);
      setRows(stored);
      const edits = await getEditData({ projectId });
      const list = parseIntervals(edits?.intervals_json ?? null);
      setIntervals(list ?? []);
      setSource(parseIntervals(edits?.source_intervals_json ?? null));
      if (list && list.length > 0) setTab('intervals');
      try {
        const logs = await getLogs({ projectId });
        const parsed: unknown = logs ? JSON.parse(logs) : [];
        setSavedLogs(Array.isArray(parsed) ? parsed.filter((l): l is string => typeof l === 'string') : []);
      } catch {
        setSavedLogs([]); // a log that does not read is only a log
      }
      const unfinished = p.status === STATUS.analyzing || p.status === STATUS.interrupted;
      setResumable(unfinished && stored.length > 0);
      if (p.status === STATUS.analyzing) void recover(p, stored);
    } catch (error) {
      notices.error(error, undefined, { label: 'Riprova', run: () => void load() });
    } finally {
      setLoading(false);
    }
  };

  // A project left "analyzing" had its run cut off (the app closed): a run
  // still alive is stopped, and a journal it left is offered back.
  const recover = async (p: Project, stored: FrameResultRow[]) => {
    try {
      const answer = await analysisRecover({ projectId });
      const last = stored.reduce((m, r) => Math.max(m, r.frameIndex), -1);
      const frames = answer.journal ? readRecoveredJournal(answer.journal).frames.filter((f) => f.frameIdx > last) : [];
      if (frames.length > 0) setRecoverable({ frames, busy: false });
      else if (answer.journal) await analysisJournalClear({ projectId });
      await setStatus(STATUS.interrupted, p.progress);
      setResumable(true);
    } catch (error) {
      notices.error(error);
    }
  };

  const takeJournal = async () => {
    if (!recoverable) return;
    setRecoverable({ ...recoverable, busy: true });
    try {
      const area = live.current.meta.area;
      const recovered = recoverable.frames.map((f) => frameResultRow(f, area));
      for (let i = 0; i < recovered.length; i += RECOVER_BATCH) {
        const batch = recovered.slice(i, i + RECOVER_BATCH);
        await saveFrameResults({ projectId, rows: batch });
        setRows((r) => [...r, ...batch]);
      }
      await analysisJournalClear({ projectId });
      setRecoverable(null);
      notices.info(`Recuperati ${recovered.length} fotogrammi.`);
    } catch (error) {
      setRecoverable((r) => (r ? { ...r, busy: false } : r));
      notices.error(error);
    }
  };

  const dropJournal = async () => {
    try {
      await analysisJournalClear({ projectId });
      setRecoverable(null);
    } catch (error) {
      notices.error(error);
    }
  };

  useEffect(() => {
    void load();
    analysisPrepare().catch(() => {}); // only a warm-up: the run reports its own failures
  }, [projectId]);

  // ------------------------------------------------------------- intervals

  const applyEdit = (list: EditInterval[], index: number | null) => {
    setIntervals(list);
    setCurrent(index !== null && index >= 0 && index < list.length ? index : null);
    void editSaver.push(serializeIntervals(list));
  };

  /** New derived intervals: they become both the current and the restorable list. */
  const applyDerived = async (list: EditInterval[]) => {
    setIntervals(list);
    setSource(list);
    setCurrent(null);
    const intervalsJson = serializeIntervals(list);
    try {
      await initEditSource({ projectId, intervalsJson });
      setSaveState('saved');
    } catch (error) {
      setSaveState('failed');
      retrySave.current = () => void applyDerived(list);
      notices.error(error, undefined, { label: 'Riprova', run: retrySave.current });
    }
  };

  const hasManualEdits = () => {
    const { intervals: now, source: src } = live.current;
    return src !== null && !sameIntervals(now, src);
  };

  const rederive = async (nextMeta: ProjectMeta) => {
    const { rows: stored, video: v } = live.current;
    if (stored.length === 0) return;
    if (hasManualEdits()) {
      const sure = await confirmDialog(
        'Ricalcolare gli intervalli con le nuove regole? Le modifiche fatte a mano agli intervalli verranno sostituite.',
        { title: 'Ricalcola intervalli', kind: 'warning', okLabel: 'Ricalcola', cancelLabel: 'Annulla' },
      ).catch(() => false);
      if (!sure) return;
    }
    await applyDerived(derive(stored, nextMeta.rallyParams, nextMeta.area, v?.duration ?? null));
  };

  const changeMeta = (next: ProjectMeta) => {
    setMeta(next);
    live.current.meta = next;
    void metaSaver.push(next);
  };

  const changeParams = (params: RallyParams) => {
    const next = { ...live.current.meta, rallyParams: params };
    changeMeta(next);
    void rederive(next);
  };

  const seek = (t: number) => {
    const el = player.current;
    const d = live.current.video?.duration ?? 0;
    const clamped = Math.min(Math.max(0, t), d > 0 ? d : Infinity);
    if (el) el.currentTime = clamped;
    setTime(clamped);
  };

  const duration = video?.duration ?? null;
  const edit = {
    play: () => {
      const i = intervals[current ?? -1];
      const el = player.current;
      if (!i || !el) return;
      seek(i.start);
      stopAt.current = i.end;
      void el.play().catch(() => {});
    },
    startHere: () => {
      if (current === null) return;
      const r = moveEdge(intervals, current, 'start', time, duration);
      if (r) applyEdit(r.intervals, r.index);
      else notices.info('L\'inizio deve restare prima della fine.');
    },
    endHere: () => {
      if (current === null) return;
      const r = moveEdge(intervals, current, 'end', time, duration);
      if (r) applyEdit(r.intervals, r.index);
      else notices.info('La fine deve restare dopo l\'inizio.');
    },
    edge: (index: number, which: 'start' | 'end', t: number) => {
      const r = moveEdge(intervals, index, which, t, duration);
      if (r) applyEdit(r.intervals, r.index);
    },
    split: () => {
      const r = splitAt(intervals, time);
      if (r) applyEdit(r.intervals, r.index);
      else notices.info('Porta il cursore dentro un intervallo per dividerlo.');
    },
    merge: () => {
      if (current === null) return;
      const r = mergeIntervals(intervals, [current, current + 1]);
      if (r) applyEdit(r.intervals, r.index);
    },
    remove: (index: number | null = current) => {
      if (index === null || index >= intervals.length) return;
      applyEdit(deleteInterval(intervals, index), Math.min(index, intervals.length - 2));
    },
    add: () => {
      const r = addInterval(intervals, time, time + ADD_SEC, duration);
      if (r) applyEdit(r.intervals, r.index);
      else notices.info('Non c\'è spazio per un nuovo intervallo alla fine del video.');
    },
    restore: async () => {
      if (!source) return;
      const sure = await confirmDialog(
        'Tornare agli intervalli ricavati dall\'analisi? Le modifiche fatte a mano verranno perse.',
        { title: 'Ripristina', kind: 'warning', okLabel: 'Ripristina', cancelLabel: 'Annulla' },
      ).catch((error) => { notices.error(error); return false; });
      if (sure) applyEdit(source.map((i) => ({ ...i })), null);
    },
  };

  // ------------------------------------------------------------------ area

  const saveArea = async (area: Point[] | null) => {
    const next = { ...live.current.meta, area };
    changeMeta(next);
    if (area) {
      const bounds = polygonBounds(area);
      if (bounds) savePoi({ projectId, ...bounds }).catch((error) => notices.error(error));
    }
    if (live.current.rows.length > 0) await rederive(next);
  };

  // ----------------------------------------------------------------- video

  const chooseVideo = async (importIt: boolean) => {
    const p = live.current.project;
    if (!p) return;
    try {
      const path = await openDialog({
        title: importIt ? 'Scegli il video da importare nel progetto' : 'Scegli il video della partita',
        filters: [{ name: 'Video', extensions: VIDEO_EXTENSIONS }],
      });
      if (!path) return;
      if (importIt) {
        const sure = await confirmDialog(
          `Il file "${fileName(path)}" verrà SPOSTATO nella cartella del progetto: non sarà più dove si trova ora ` +
            'e verrà eliminato insieme al progetto. Continuare?',
          { title: 'Importa video', kind: 'warning', okLabel: 'Sposta nel progetto', cancelLabel: 'Annulla' },
        );
        if (!sure) return;
      }
      const analysed = live.current.rows.length > 0 || live.current.source !== null;
      if (analysed) {
        const sure = await confirmDialog(
          'Con un altro video, i risultati dell\'analisi e gli intervalli di questo progetto verranno eliminati. Continuare?',
          { title: 'Cambia video', kind: 'warning', okLabel: 'Cambia video', cancelLabel: 'Annulla' },
        );
        if (!sure) return;
        await resetProjectAnalysis({ projectId });
        await metaSaver.push(live.current.meta); // the reset also clears the page's JSON
        setRows([]);
        setIntervals([]);
        setSource(null);
        setResumable(false);
        run.resetView();
      }
      const videoPath = importIt ? await importVideo({ projectId, path }) : path;
      await updateProjectVideoPath({ projectId, videoPath });
      wantThumb.current = true;
      setVideo(null);
      setVideoFailed(null);
      const fresh = await getProject({ projectId });
      if (fresh) setProject(fresh);
    } catch (error) {
      notices.error(error);
    }
  };

  const makeThumbnail = async (at: number) => {
    const path = live.current.project?.video_path;
    if (!path) return;
    try {
      const b64 = await captureThumbnail(videoSrc(path), at);
      await saveThumbnail({ projectId, thumbnailB64: b64 });
    } catch (error) {
      notices.error(error, 'Impossibile creare la miniatura del progetto.');
    }
  };

  const onMetadata = () => {
    const el = player.current;
    if (!el) return;
    setVideo({ width: el.videoWidth || 16, height: el.videoHeight || 9, duration: el.duration });
    setVideoFailed(null);
    if (wantThumb.current) {
      wantThumb.current = false;
      void makeThumbnail(Math.min(1, el.duration / 2));
    }
  };

  // Results stored without intervals (a run ended while the page was away): derive them once.
  useEffect(() => {
    if (!loading && video && rows.length > 0 && source === null && project?.status === STATUS.completed && !run.active) {
      void applyDerived(derive(rows, meta.rallyParams, meta.area, video.duration));
    }
  }, [loading, video, source]);

  // ------------------------------------------------------------------- run

  const onRunClosed = async (outcome: RunOutcome) => {
    const { closing } = outcome;
    const p = live.current.project;
    const stored = live.current.rows;
    const name = p?.name ?? '';
    const lastProgress = run.view.total > 0 ? Math.min(1, run.view.done / run.view.total) : 0;
    if (outcome.unsaved > 0) {
      notices.error(new Error(`${outcome.unsaved} rows not stored`),
        `${outcome.unsaved} fotogrammi analizzati non sono stati salvati: riprendendo l'analisi verranno analizzati di nuovo.`);
    }
    if (closing.kind === 'ended' && outcome.unsaved === 0) {
      const m = live.current.meta;
      const list = derive(stored, m.rallyParams, m.area, live.current.video?.duration ?? null);
      await applyDerived(list);
      setProject((q) => (q ? { ...q, status: STATUS.completed, progress: 1 } : q));
      if (live.current.project) live.current.project = { ...live.current.project, status: STATUS.completed, progress: 1 };
      await metaSaver.push(m).catch(() => {});
      await setStatus(STATUS.completed, 1);
      setResumable(false);
      const first = list[0];
      void makeThumbnail(first ? (first.start + first.end) / 2 : Math.min(1, (live.current.video?.duration ?? 2) / 2));
      setTab('intervals');
      notices.info(`Analisi completata: ${list.length} intervalli di gioco.`);
      notifyIfUnfocused({ title: 'Analisi completata', body: `${name}: ${list.length} intervalli di gioco trovati.` }).catch(() => {});
      return;
    }
    const failed = closing.kind === 'error' || closing.kind === 'startError';
    await setStatus(failed && stored.length === 0 ? STATUS.error : STATUS.interrupted, lastProgress);
    setResumable(stored.length > 0);
    if (failed || closing.kind === 'interrupted') {
      const reason = 'reason' in closing ? closing.reason : '';
      const text = closing.kind === 'interrupted' ? 'L\'analisi si è interrotta.' :
        closing.kind === 'startError' ? 'Impossibile avviare l\'analisi.' : 'L\'analisi non è riuscita.';
      notices.error(new Error(reason), text);
      notifyIfUnfocused({ title: text, body: name }).catch(() => {});
    } else {
      notices.info('Analisi fermata: puoi riprenderla quando vuoi.');
    }
  };

  const run = useAnalysisRun({
    projectId,
    onRowsSaved: (batch) => setRows((r) => [...r, ...batch]),
    onError: (error) => notices.error(error),
    onClosed: (outcome) => void onRunClosed(outcome),
  });

  const startRun = async (resume: ResumePoint | null) => {
    const p = live.current.project;
    const v = live.current.video;
    if (!p?.video_path || !v) return;
    const m = live.current.meta;
    try {
      const request = buildRunRequest(
        { projectId, title: p.name, videoPath: p.video_path, durationSec: v.duration, area: m.area },
        m.settings,
        resume,
      );
      // The settings a run used are kept with the project, for resuming it.
      await metaSaver.push(m);
      await metaSaver.flush();
      await setStatus(STATUS.analyzing, request.totalFrames ? request.startFrame / request.totalFrames : 0);
      setTab('analysis');
      await run.start(request, m.area, resume ? savedLogs.concat(run.view.logs) : []);
    } catch (error) {
      await setStatus(resume ? STATUS.interrupted : STATUS.idle, live.current.project?.progress ?? 0);
      notices.error(error, 'Impossibile avviare l\'analisi.');
    }
  };

  const startFresh = async () => {
    const analysed = live.current.rows.length > 0 || live.current.source !== null ||
      live.current.project?.status === STATUS.completed;
    if (analysed) {
      const sure = await confirmDialog(
        'Analizzare di nuovo il video? I risultati dell\'analisi e gli intervalli, anche quelli modificati a mano, verranno eliminati.',
        { title: 'Analizza di nuovo', kind: 'warning', okLabel: 'Analizza di nuovo', cancelLabel: 'Annulla' },
      ).catch((error) => { notices.error(error); return false; });
      if (!sure) return;
      try {
        await resetProjectAnalysis({ projectId });
      } catch (error) {
        notices.error(error);
        return;
      }
      setRows([]);
      live.current.rows = [];
      setIntervals([]);
      setSource(null);
      setCurrent(null);
      setSavedLogs([]);
      setResumable(false);
      setExportResult(null);
      run.resetView();
      setProject((q) => (q ? { ...q, status: STATUS.idle, progress: 0, results_json: null } : q));
      if (live.current.project) live.current.project = { ...live.current.project, status: STATUS.idle, progress: 0 };
    }
    await startRun(null);
  };

  const resume = async () => {
    try {
      const lastIndex = await getLastFrameIndex({ projectId });
      if (lastIndex === null) {
        await startRun(null);
        return;
      }
      let stored = live.current.rows;
      let last = stored.find((r) => r.frameIndex === lastIndex);
      if (!last) {
        stored = (await getFrameResults({ projectId })).map(toRow);
        setRows(stored);
        last = stored.find((r) => r.frameIndex === lastIndex);
      }
      if (!last) throw new Error(`frame ${lastIndex} is not among the stored results`);
      await startRun({ lastFrameIndex: lastIndex, lastTimestamp: last.timestamp });
    } catch (error) {
      notices.error(error, 'Impossibile riprendere l\'analisi.');
    }
  };

  // ------------------------------------------------------------------ export

  const runExport = async () => {
    const p = live.current.project;
    if (!p) return;
    try {
      await editSaver.flush();
    } catch (error) {
      notices.error(error, 'Le modifiche agli intervalli non sono salvate: salvale prima di esportare.',
        { label: 'Riprova', run: () => retrySave.current() });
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
    const list = live.current.intervals;
    const chosen = selectedIndices(list);
    setExporting(true);
    setExportResult(null);
    setExportProgress(null);
    const stop = listenExportProgress(setExportProgress);
    try {
      const result = await exportTrimmedVideo({
        projectId,
        outputPath,
        selectedIndices: chosen.length === list.length ? null : chosen,
      });
      setExportResult(result);
      notifyIfUnfocused({ title: 'Esportazione completata', body: `${fileName(result.outputPath)} · ${formatTime(result.totalSeconds)}` })
        .catch(() => {});
    } catch (error) {
      notices.error(error);
    } finally {
      stop();
      setExporting(false);
    }
  };

  // ---------------------------------------------------------------- keyboard

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && drawing) {
        e.preventDefault();
        setDrawing(false);
        return;
      }
      if (isTyping(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
      const el = player.current;
      if (e.key === ' ' && el && !pressesControl(e.target)) {
        e.preventDefault();
        stopAt.current = null;
        if (el.paused) void el.play().catch(() => {});
        else el.pause();
      } else if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && el) {
        e.preventDefault();
        if (!el.paused) el.pause();
        const step = (e.shiftKey ? FINE_STEP_SEC : STEP_SEC) * (e.key === 'ArrowLeft' ? -1 : 1);
        seek(el.currentTime + step);
      } else if ((e.key === 'Delete' || e.key === 'Backspace') && !drawing && currentRef.current !== null && !run.active) {
        e.preventDefault();
        edit.remove(currentRef.current);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  // ------------------------------------------------------------------ render

  if (!project) {
    return (
      <section class="project-view">
        <div class="project-bar">
          <button type="button" class="btn btn-ghost" onClick={onBack}>← Progetti</button>
        </div>
        <p class="hint center">{loading ? 'Apertura del progetto…' : 'Progetto non disponibile.'}</p>
      </section>
    );
  }

  const busy = run.active || exporting;
  const src = project.video_path ? videoSrc(project.video_path) : null;
  const analysed = rows.length > 0 || source !== null || project.status === STATUS.completed;
  let blocked: string | null = null;
  if (!project.video_path) blocked = 'Scegli prima un video.';
  else if (videoFailed) blocked = 'Il video non si può leggere.';
  else if (!video) blocked = 'Caricamento del video…';
  let exportBlocked: string | null = null;
  if (intervals.length === 0) exportBlocked = 'Non ci sono intervalli da esportare.';
  else if (run.active) exportBlocked = 'Attendi la fine dell\'analisi.';
  else if (saveState === 'failed') exportBlocked = 'Gli intervalli sullo schermo non sono ancora salvati: riprova il salvataggio.';
  const resumeFraction = resumable ? Math.min(1, project.progress) : null;

  return (
    <section class="project-view">
      <div class="project-bar">
        <button type="button" class="btn btn-ghost" id="back-to-list" disabled={busy}
          title={busy ? 'Attendi la fine dell\'analisi o dell\'esportazione' : 'Torna all\'elenco dei progetti'} onClick={onBack}>
          ← Progetti
        </button>
        <h1 class="project-title" title={project.name}>{project.name}</h1>
        <span class="project-video muted" title={project.video_path ?? ''}>
          {project.video_path ? fileName(project.video_path) : 'Nessun video'}
        </span>
        <div class="bar-actions">
          <button type="button" class="btn btn-small" id="choose-video" disabled={busy} onClick={() => void chooseVideo(false)}
            title="Usa il video dalla sua cartella">
            {project.video_path ? 'Cambia video…' : 'Scegli video…'}
          </button>
          <button type="button" class="btn btn-small" id="import-video" disabled={busy} onClick={() => void chooseVideo(true)}
            title="Sposta il file del video nella cartella del progetto">
            Importa video…
          </button>
        </div>
      </div>

      <div class="project-body">
        <div class="stage-col">
          <div class="player-stage">
            {src ? (
              <>
                <video
                  ref={player}
                  class="player"
                  id="player"
                  src={src}
                  crossOrigin="anonymous"
                  preload="auto"
                  onLoadedMetadata={onMetadata}
                  onTimeUpdate={(e) => {
                    const el = e.currentTarget as HTMLVideoElement;
                    setTime(el.currentTime);
                    if (stopAt.current !== null && el.currentTime >= stopAt.current) {
                      stopAt.current = null;
                      el.pause();
                    }
                  }}
                  onSeeked={(e) => setTime((e.currentTarget as HTMLVideoElement).currentTime)}
                  onPlay={() => setPlaying(true)}
                  onPause={() => setPlaying(false)}
                  onError={(e) => {
                    const code = (e.currentTarget as HTMLVideoElement).error?.code;
                    setVideoFailed(`media error ${code ?? ''}`);
                    notices.error(new Error(`media error ${code ?? ''} for ${project.video_path}`),
                      'Impossibile riprodurre il video: il file manca o il formato non è supportato.');
                  }}
                />
                {video ? (
                  <AreaOverlay
                    video={video}
                    area={meta.area}
                    drawing={drawing}
                    onDrawn={(area) => { setDrawing(false); if (area) void saveArea(area); }}
                    onMoved={(area) => void saveArea(area)}
                  />
                ) : null}
                {drawing ? (
                  <p class="stage-hint">Fai clic per aggiungere i punti dell'area (almeno 4), poi clic sul primo punto o Invio per chiudere. Esc annulla.</p>
                ) : null}
              </>
            ) : (
              <div class="stage-empty">
                <p class="empty-title">Nessun video</p>
                <p class="empty-text">Scegli il video della partita per iniziare.</p>
                <button type="button" class="btn btn-primary" onClick={() => void chooseVideo(false)}>Scegli video…</button>
              </div>
            )}
          </div>

          <div class="transport">
            <button type="button" class="btn btn-small" id="play-pause" disabled={!video} onClick={() => {
              const el = player.current;
              if (!el) return;
              stopAt.current = null;
              if (el.paused) void el.play().catch(() => {});
              else el.pause();
            }} title="Riproduci o metti in pausa (Spazio)">{playing ? 'Pausa' : 'Riproduci'}</button>
            <button type="button" class="icon-btn" disabled={!video} title="Indietro di 1 s (←)" aria-label="Indietro" onClick={() => seek(time - STEP_SEC)}>«</button>
            <button type="button" class="icon-btn" disabled={!video} title="Avanti di 1 s (→)" aria-label="Avanti" onClick={() => seek(time + STEP_SEC)}>»</button>
            <span class="time" id="time">{formatTime(time)} / {formatTime(duration)}</span>
            <span class="spacer" />
            {drawing ? (
              <button type="button" class="btn btn-small" onClick={() => setDrawing(false)}>Annulla disegno</button>
            ) : (
              <button type="button" class="btn btn-small" id="draw-area" disabled={!video || run.active}
                onClick={() => { setDrawing(true); player.current?.pause(); }}>
                {meta.area ? 'Ridisegna area' : 'Disegna area di gioco'}
              </button>
            )}
            {meta.area && !drawing ? (
              <button type="button" class="btn btn-small" id="delete-area" disabled={run.active} onClick={() => void saveArea(null)}>Elimina area</button>
            ) : null}
          </div>

          {video ? (
            <Timeline
              duration={video.duration}
              rows={rows}
              minConf={meta.rallyParams.minConf}
              intervals={intervals}
              current={current}
              time={time}
              onSeek={(t) => { stopAt.current = null; seek(t); }}
              onSelect={(i) => { setCurrent(i); setTab('intervals'); }}
              onEdge={(i, which, t) => { if (!run.active) edit.edge(i, which, t); }}
            />
          ) : null}
        </div>

        <aside class="side">
          <div class="tabs" role="tablist">
            {([['analysis', 'Analisi'], ['intervals', `Intervalli (${intervals.length})`], ['export', 'Esporta']] as [Tab, string][]).map(([id, label]) => (
              <button key={id} type="button" role="tab" id={`tab-${id}`} aria-selected={tab === id}
                class={`tab${tab === id ? ' is-active' : ''}`} onClick={() => setTab(id)}>{label}</button>
            ))}
          </div>
          <div class="side-content">
            {tab === 'analysis' ? (
              <AnalysisPanel
                run={run.view.logs.length === 0 && run.view.phase === 'idle' ? { ...run.view, logs: savedLogs } : run.view}
                settings={meta.settings}
                onSettings={(settings: AnalysisSettings) => changeMeta({ ...meta, settings })}
                hasVideo={!!project.video_path}
                hasArea={!!meta.area}
                analysed={analysed}
                resumable={resumeFraction}
                recoverable={recoverable ? { frames: recoverable.frames.length, busy: recoverable.busy } : null}
                blocked={blocked}
                onStart={() => void startFresh()}
                onResume={() => void resume()}
                onStop={() => void run.stop().catch((error) => notices.error(error))}
                onRecover={() => void takeJournal()}
                onDiscardJournal={() => void dropJournal()}
              />
            ) : tab === 'intervals' ? (
              <IntervalsPanel
                intervals={intervals}
                current={current}
                hasSource={source !== null}
                hasResults={rows.length > 0}
                saveState={saveState}
                params={meta.rallyParams}
                disabled={run.active || exporting}
                onParams={changeParams}
                onRetrySave={() => retrySave.current()}
                onCurrent={(i) => { setCurrent(i); const it = intervals[i]; if (it) seek(it.start); }}
                onToggle={(i, on) => applyEdit(setSelected(intervals, i, on), current)}
                onAll={(on) => applyEdit(setAllSelected(intervals, on), current)}
                onPlay={edit.play}
                onStartHere={edit.startHere}
                onEndHere={edit.endHere}
                onSplit={edit.split}
                onMerge={edit.merge}
                onDelete={() => edit.remove()}
                onAdd={edit.add}
                onRestore={() => void edit.restore()}
              />
            ) : (
              <ExportPanel
                count={intervals.filter((i) => i.selected).length}
                seconds={totalLength(intervals)}
                running={exportProgress}
                exporting={exporting}
                result={exportResult}
                blocked={exportBlocked}
                onExport={() => void runExport()}
                onReveal={(path) => void revealInFolder({ path }).catch((error) => notices.error(error))}
              />
            )}
          </div>
        </aside>
      </div>
    </section>
  );
}
