// The analysis tab: engine, settings, start and stop, progress with time left,
// the live preview and the run's log.
import { useEffect, useRef } from 'preact/hooks';
import type { AnalysisSettings } from '../../logic/runRequest';
import { formatRemaining, percent } from '../../ui/format';
import { EngineLine } from './EngineLine';
import type { RunView } from './analysisRun';

export interface Recoverable {
  frames: number;
  busy: boolean;
}

interface Props {
  run: RunView;
  settings: AnalysisSettings;
  onSettings: (settings: AnalysisSettings) => void;
  hasVideo: boolean;
  hasArea: boolean;
  /** Analysed before (results stored): the start button reads "Analizza di nuovo". */
  analysed: boolean;
  /** An interrupted run that can go on, with how far it got (0..1). */
  resumable: number | null;
  /** The unfinished analysis stopped because the application was closed. */
  stoppedByClose: boolean;
  recoverable: Recoverable | null;
  blocked: string | null;
  onStart: () => void;
  onResume: () => void;
  onStop: () => void;
  onRecover: () => void;
  onDiscardJournal: () => void;
}

function NumberField({ label, value, min, max, step, onChange, disabled, id }: {
  label: string; value: number; min: number; max: number; step: number; id: string;
  onChange: (v: number) => void; disabled?: boolean;
}) {
  return (
    <label class="field" for={id}>
      <span>{label}</span>
      <input id={id} type="number" value={value} min={min} max={max} step={step} disabled={disabled}
        onChange={(e) => {
          const v = Number((e.target as HTMLInputElement).value);
          if (Number.isFinite(v)) onChange(Math.min(max, Math.max(min, v)));
        }} />
    </label>
  );
}

function Check({ label, checked, onChange, disabled, id, title }: {
  label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; id: string; title?: string;
}) {
  return (
    <label class="check" for={id} title={title}>
      <input id={id} type="checkbox" checked={checked} disabled={disabled}
        onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span>{label}</span>
    </label>
  );
}

export function AnalysisPanel(p: Props) {
  const { run, settings } = p;
  const busy = run.phase !== 'idle';
  const set = <K extends keyof AnalysisSettings>(key: K, value: AnalysisSettings[K]) => p.onSettings({ ...settings, [key]: value });
  const log = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [run.logs]);

  const fraction = run.total > 0 ? run.done / run.total : 0;
  const phaseText: Record<string, string> = {
    starting: 'Avvio dell\'analisi…',
    running: 'Analisi in corso',
    stopping: 'Arresto in corso…',
    saving: 'Salvataggio dei risultati…',
  };

  return (
    <div class="panel analysis-panel">
      <EngineLine disabled={busy} />

      {p.recoverable ? (
        <div class="callout">
          <p>Un'analisi interrotta ha lasciato {p.recoverable.frames} fotogrammi non ancora salvati.</p>
          <div class="row">
            <button type="button" class="btn btn-small btn-primary" disabled={p.recoverable.busy} onClick={p.onRecover}>Recupera</button>
            <button type="button" class="btn btn-small" disabled={p.recoverable.busy} onClick={p.onDiscardJournal}>Scarta</button>
          </div>
        </div>
      ) : null}

      {/* During a run the settings cannot change: they make room for the progress and the preview. */}
      {busy ? null : (
        <fieldset class="settings">
          <legend>Impostazioni</legend>
          <NumberField id="set-fps" label="Fotogrammi analizzati al secondo" value={settings.targetFps} min={1} max={60} step={1}
            onChange={(v) => set('targetFps', v)} />
          <Check id="set-preview" label="Anteprima dal vivo" checked={settings.drawPreview} onChange={(v) => set('drawPreview', v)} />
          <Check id="set-crop" label="Analizza solo l'area di gioco" checked={p.hasArea && settings.cropOnlyWithRoi}
            disabled={!p.hasArea} title={p.hasArea ? '' : 'Disegna prima l\'area di gioco'} onChange={(v) => set('cropOnlyWithRoi', v)} />
          <Check id="set-idle" label="Rallenta quando la palla non si muove" checked={settings.idleSampling}
            onChange={(v) => set('idleSampling', v)} />
          <details class="advanced">
            <summary>Valori del rallentamento</summary>
            <NumberField id="set-idle-window" label="Attesa senza palla in gioco (s)" value={settings.idleWindowSec} min={0} max={60} step={0.5}
              disabled={!settings.idleSampling} onChange={(v) => set('idleWindowSec', v)} />
            <NumberField id="set-idle-stride" label="Poi analizza un fotogramma ogni" value={settings.idleStride} min={1} max={30} step={1}
              disabled={!settings.idleSampling} onChange={(v) => set('idleStride', Math.round(v))} />
            <Check id="set-idle-static" label="Ignora la palla ferma" checked={settings.idleIgnoreStatic}
              disabled={!settings.idleSampling} onChange={(v) => set('idleIgnoreStatic', v)} />
            <NumberField id="set-idle-keep" label="Memoria della palla ferma (s)" value={settings.idleKeepAliveSec} min={0} max={60} step={0.5}
              disabled={!settings.idleSampling} onChange={(v) => set('idleKeepAliveSec', v)} />
            <NumberField id="set-idle-conf" label="Confidenza minima" value={settings.idleHitMinConf} min={0} max={1} step={0.05}
              disabled={!settings.idleSampling} onChange={(v) => set('idleHitMinConf', v)} />
          </details>
        </fieldset>
      )}

      <div class="row run-buttons">
        {busy ? (
          <button type="button" class="btn btn-danger" id="analysis-stop" disabled={run.phase !== 'running'} onClick={p.onStop}>
            Ferma
          </button>
        ) : (
          <>
            {p.resumable !== null ? (
              <button type="button" class="btn btn-primary" id="analysis-resume" disabled={p.blocked !== null} onClick={p.onResume}>
                Riprendi ({percent(p.resumable)})
              </button>
            ) : null}
            <button type="button" class={`btn${p.resumable === null ? ' btn-primary' : ''}`} id="analysis-start"
              disabled={p.blocked !== null} onClick={p.onStart}>
              {p.analysed ? 'Analizza di nuovo' : 'Avvia analisi'}
            </button>
          </>
        )}
      </div>
      {!busy && p.resumable !== null && p.stoppedByClose ? (
        <p class="hint" id="analysis-stopped-by-close">L'analisi si è fermata quando l'applicazione è stata chiusa. Riprendi per completarla.</p>
      ) : null}
      {!busy && p.blocked ? <p class="hint">{p.blocked}</p> : null}

      {busy || run.total > 0 ? (
        <div class="run-progress" id="analysis-progress">
          <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={run.total} aria-valuenow={run.done}>
            <div class="progress-bar" style={{ width: percent(fraction) }} />
          </div>
          <p class="progress-text">
            <span>{busy ? phaseText[run.phase] : 'Ultima analisi'}</span>
            <span>Fotogrammi {run.done} / {run.total}{busy && run.phase === 'running' ? ` · ${formatRemaining(run.remaining)}` : ''}</span>
          </p>
        </div>
      ) : null}

      {run.preview ? (
        <img class="run-preview" id="analysis-preview" alt="Anteprima dell'analisi" src={`data:image/jpeg;base64,${run.preview}`} />
      ) : null}

      <details class="log-panel">
        <summary>Registro ({run.logs.length} righe)</summary>
        <pre ref={log} class="log-lines">{run.logs.slice(-400).join('\n')}</pre>
      </details>
    </div>
  );
}
