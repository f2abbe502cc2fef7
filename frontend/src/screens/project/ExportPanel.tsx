// The export tab: the chosen intervals become one video through the native
// save dialog; progress, the result and a way to see the file.
import type { ExportProgress, ExportResult } from '../../api';
import { fileName, formatTime, percent } from '../../ui/format';

interface Props {
  count: number;
  seconds: number;
  running: ExportProgress | null;
  exporting: boolean;
  result: ExportResult | null;
  blocked: string | null;
  onExport: () => void;
  onReveal: (path: string) => void;
}

const STAGES: Record<string, string> = {
  probe: 'Lettura del video…',
  extract: 'Estrazione degli intervalli…',
  concat: 'Unione degli intervalli…',
  done: 'Completata',
};

export function ExportPanel(p: Props) {
  return (
    <div class="panel export-panel">
      <p>
        {p.count > 0
          ? `${p.count} ${p.count === 1 ? 'intervallo scelto' : 'intervalli scelti'}, durata totale ${formatTime(p.seconds)}.`
          : 'Nessun intervallo scelto per l\'esportazione.'}
      </p>
      <button type="button" class="btn btn-primary" id="export-start" disabled={p.exporting || p.blocked !== null || p.count === 0}
        onClick={p.onExport}>
        {p.exporting ? 'Esportazione in corso…' : 'Esporta video…'}
      </button>
      {p.blocked ? <p class="hint">{p.blocked}</p> : null}

      {p.exporting ? (
        <div class="run-progress" id="export-progress">
          <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={1} aria-valuenow={p.running?.percent ?? 0}>
            <div class="progress-bar" style={{ width: percent(p.running?.percent ?? 0) }} />
          </div>
          <p class="progress-text">
            <span>{p.running ? STAGES[p.running.stage] ?? p.running.stage : 'Preparazione…'}</span>
            <span>{p.running ? percent(p.running.percent ?? 0) : ''}</span>
          </p>
        </div>
      ) : null}

      {p.result ? (
        <div class="callout callout-ok" id="export-result">
          <p>
            Video esportato: <strong title={p.result.outputPath}>{fileName(p.result.outputPath)}</strong>
            <br />Durata totale {formatTime(p.result.totalSeconds)}
          </p>
          <button type="button" class="btn btn-small" id="export-reveal" onClick={() => p.onReveal(p.result!.outputPath)}>
            Mostra nella cartella
          </button>
        </div>
      ) : null}
    </div>
  );
}
