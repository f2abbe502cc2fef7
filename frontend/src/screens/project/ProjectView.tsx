// One project on screen: the video with its playing area, the timeline of
// detections and intervals, and the tabs for analysis, interval editing and
// export. What the project holds and what the user's actions do lives in
// projectStore; this screen draws it and owns only the player.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { revealInFolder, videoSrc } from '../../api';
import { totalLength } from '../../logic/intervals';
import type { AnalysisSettings } from '../../logic/runRequest';
import { fileName, formatTime, STATUS } from '../../ui/format';
import { isTyping } from '../../ui/keys';
import { projectScope } from '../../ui/noticeList';
import { useNotices, type Notices } from '../../ui/notices';
import { AnalysisPanel } from './AnalysisPanel';
import { AreaOverlay } from './AreaOverlay';
import { ExportPanel } from './ExportPanel';
import { intervalEdits } from './intervalEdits';
import { IntervalsPanel } from './IntervalsPanel';
import { isProvisional, ProjectStore, type LeaveFailure, type ProjectState, type Tab } from './projectStore';
import { captureThumbnail } from './thumbnail';
import { Timeline } from './Timeline';

const STEP_SEC = 1;
const FINE_STEP_SEC = 1 / 30;

// Space on a focused button or disclosure presses it; the player must not toggle too.
const pressesControl = (target: EventTarget | null) =>
  target instanceof HTMLElement && ['BUTTON', 'SUMMARY', 'A'].includes(target.tagName);

/** The project's store for as long as the screen shows it, and its state. */
function useProjectStore(projectId: string, notices: Notices, onBack: (failure?: LeaveFailure) => void): [ProjectStore, ProjectState] {
  const store = useMemo(
    () => new ProjectStore({ projectId, notices, leave: onBack, thumbnail: captureThumbnail }),
    [projectId],
  );
  const [state, setState] = useState(store.state);
  useEffect(() => {
    const unsubscribe = store.subscribe(setState);
    void store.load();
    return unsubscribe;
  }, [store]);
  return [store, state];
}

export function ProjectView({ projectId, onBack }: { projectId: string; onBack: (failure?: LeaveFailure) => void }) {
  const notices = useNotices(projectScope(projectId));
  const [store, state] = useProjectStore(projectId, notices, onBack);
  const { project, meta, video, rows, intervals, source, current, run } = state;
  const edits = useMemo(() => intervalEdits(store, (m) => notices.info(m)), [store, notices]);
  const [drawing, setDrawing] = useState(false);
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const player = useRef<HTMLVideoElement>(null);
  const stopAt = useRef<number | null>(null);
  const runActive = run.phase !== 'idle';

  const seek = (t: number) => {
    const el = player.current;
    const d = store.state.video?.duration ?? 0;
    const clamped = Math.min(Math.max(0, t), d > 0 ? d : Infinity);
    if (el) el.currentTime = clamped;
    setTime(clamped);
  };

  const playCurrent = () => {
    const { intervals: list, current: index } = store.state;
    const i = list[index ?? -1];
    const el = player.current;
    if (!i || !el) return;
    seek(i.start);
    stopAt.current = i.end;
    void el.play().catch(() => {});
  };

  const onMetadata = () => {
    const el = player.current;
    if (el) store.videoLoaded({ width: el.videoWidth || 16, height: el.videoHeight || 9, duration: el.duration });
  };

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
      } else if ((e.key === 'Delete' || e.key === 'Backspace') && !drawing && store.state.current !== null && !store.run.active) {
        e.preventDefault();
        edits.remove(store.state.current);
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
          <button type="button" class="btn btn-ghost" onClick={() => onBack()}>← Progetti</button>
        </div>
        <p class="hint center">{state.loading ? 'Apertura del progetto…' : 'Progetto non disponibile.'}</p>
      </section>
    );
  }

  const busy = runActive || state.exporting;
  const src = project.video_path ? videoSrc(project.video_path) : null;
  const analysed = rows.length > 0 || source !== null || project.status === STATUS.completed;
  let blocked: string | null = null;
  if (!project.video_path) blocked = 'Scegli prima un video.';
  else if (state.videoFailed) blocked = 'Il video non si può leggere.';
  else if (!video) blocked = 'Caricamento del video…';
  let exportBlocked: string | null = null;
  if (intervals.length === 0) exportBlocked = 'Non ci sono intervalli da esportare.';
  else if (runActive) exportBlocked = 'Attendi la fine dell\'analisi.';
  else if (state.saveState === 'failed') exportBlocked = 'Gli intervalli sullo schermo non sono ancora salvati: riprova il salvataggio.';
  // The stored progress is written every few seconds; the stored frames tell exactly where a resume goes on.
  const lastStored = rows.length > 0 ? rows[rows.length - 1]!.timestamp : 0;
  const storedFraction = video && video.duration > 0 ? lastStored / video.duration : 0;
  const resumeFraction = state.resumable ? Math.min(1, Math.max(project.progress, storedFraction)) : null;

  return (
    <section class="project-view">
      <div class="project-bar">
        <button type="button" class="btn btn-ghost" id="back-to-list" disabled={busy}
          title={busy ? 'Attendi la fine dell\'analisi o dell\'esportazione' : 'Torna all\'elenco dei progetti'} onClick={() => onBack()}>
          ← Progetti
        </button>
        <h1 class="project-title" title={project.name}>{project.name}</h1>
        <span class="project-video muted" title={project.video_path ?? ''}>
          {project.video_path ? fileName(project.video_path) : 'Nessun video'}
        </span>
        <div class="bar-actions">
          <button type="button" class="btn btn-small" id="choose-video" disabled={busy} onClick={() => void store.chooseVideo(false)}
            title="Usa il video dalla sua cartella">
            {project.video_path ? 'Cambia video…' : 'Scegli video…'}
          </button>
          <button type="button" class="btn btn-small" id="import-video" disabled={busy} onClick={() => void store.chooseVideo(true)}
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
                  onError={(e) => store.videoFailedToLoad((e.currentTarget as HTMLVideoElement).error?.code)}
                />
                {video ? (
                  <AreaOverlay
                    video={video}
                    area={meta.area}
                    drawing={drawing}
                    onDrawn={(area) => { setDrawing(false); if (area) void store.saveArea(area); }}
                    onMoved={(area) => void store.saveArea(area)}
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
                <button type="button" class="btn btn-primary" onClick={() => void store.chooseVideo(false)}>Scegli video…</button>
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
            <span class="time" id="time">{formatTime(time)} / {formatTime(video?.duration ?? null)}</span>
            <span class="spacer" />
            {drawing ? (
              <button type="button" class="btn btn-small" onClick={() => setDrawing(false)}>Annulla disegno</button>
            ) : (
              <button type="button" class="btn btn-small" id="draw-area" disabled={!video || runActive}
                onClick={() => { setDrawing(true); player.current?.pause(); }}>
                {meta.area ? 'Ridisegna area' : 'Disegna area di gioco'}
              </button>
            )}
            {meta.area && !drawing ? (
              <button type="button" class="btn btn-small" id="delete-area" disabled={runActive} onClick={() => void store.saveArea(null)}>Elimina area</button>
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
              playing={playing}
              onSeek={(t) => { stopAt.current = null; seek(t); }}
              onSelect={(i) => { store.select(i); store.setTab('intervals'); }}
              onEdge={(i, which, t) => { if (!runActive) edits.edge(i, which, t); }}
            />
          ) : null}
        </div>

        <aside class="side">
          <div class="tabs" role="tablist">
            {([['analysis', 'Analisi'], ['intervals', `Intervalli (${intervals.length})`], ['export', 'Esporta']] as [Tab, string][]).map(([id, label]) => (
              <button key={id} type="button" role="tab" id={`tab-${id}`} aria-selected={state.tab === id}
                class={`tab${state.tab === id ? ' is-active' : ''}`} onClick={() => store.setTab(id)}>{label}</button>
            ))}
          </div>
          <div class="side-content">
            {state.tab === 'analysis' ? (
              <AnalysisPanel
                run={run.logs.length === 0 && run.phase === 'idle' ? { ...run, logs: state.savedLogs } : run}
                settings={meta.settings}
                onSettings={(settings: AnalysisSettings) => store.changeSettings(settings)}
                hasVideo={!!project.video_path}
                hasArea={!!meta.area}
                analysed={analysed}
                resumable={resumeFraction}
                stoppedByClose={state.stoppedByClose}
                recoverable={state.recoverable ? { frames: state.recoverable.frames.length, busy: state.recoverable.busy } : null}
                blocked={blocked}
                onStart={() => void store.startFresh()}
                onResume={() => void store.resume()}
                onStop={() => store.stop()}
                onRecover={() => void store.takeJournal()}
                onDiscardJournal={() => void store.dropJournal()}
              />
            ) : state.tab === 'intervals' ? (
              <IntervalsPanel
                intervals={intervals}
                current={current}
                hasSource={source !== null}
                hasResults={rows.length > 0}
                saveState={state.saveState}
                provisional={isProvisional(state)}
                params={meta.rallyParams}
                disabled={busy}
                onParams={(params) => void store.changeParams(params)}
                onRetrySave={() => store.retrySave()}
                onCurrent={(i) => { store.select(i); const it = intervals[i]; if (it) seek(it.start); }}
                onToggle={edits.toggle}
                onAll={edits.all}
                onPlay={playCurrent}
                onStartHere={() => edits.startHere(time)}
                onEndHere={() => edits.endHere(time)}
                onSplit={() => edits.split(time)}
                onMerge={edits.merge}
                onDelete={() => edits.remove()}
                onAdd={() => edits.add(time)}
                onRestore={() => void store.restore()}
              />
            ) : (
              <ExportPanel
                count={intervals.filter((i) => i.selected).length}
                seconds={totalLength(intervals)}
                running={state.exportProgress}
                exporting={state.exporting}
                result={state.exportResult}
                blocked={exportBlocked}
                onExport={() => void store.runExport()}
                onReveal={(path) => void revealInFolder({ path }).catch((error) => notices.error(error))}
              />
            )}
          </div>
        </aside>
      </div>
    </section>
  );
}
