// The intervals tab: the list (start, end, length, chosen for the export),
// the edits on the current interval, and the rally rules whose change
// re-derives the intervals at once.
import type { RallyParams } from '../../logic/rallies';
import { selectionState, totalLength, type EditInterval } from '../../logic/intervals';
import { countOf, formatTime } from '../../ui/format';
import type { SaveState } from './projectStore';

interface Props {
  intervals: readonly EditInterval[];
  current: number | null;
  hasSource: boolean;
  hasResults: boolean;
  saveState: SaveState;
  /** Derived from an analysis that has not finished yet. */
  provisional: boolean;
  params: RallyParams;
  disabled: boolean;
  onParams: (params: RallyParams) => void;
  onRetrySave: () => void;
  onCurrent: (index: number) => void;
  onToggle: (index: number, selected: boolean) => void;
  onAll: (selected: boolean) => void;
  onPlay: () => void;
  onStartHere: () => void;
  onEndHere: () => void;
  onSplit: () => void;
  onMerge: () => void;
  onDelete: () => void;
  onAdd: () => void;
  onRestore: () => void;
}

const PARAMS: { key: Exclude<keyof RallyParams, 'ignoreStationary'>; label: string; min: number; max: number; step: number }[] = [
  { key: 'minConf', label: 'Confidenza minima della palla', min: 0, max: 1, step: 0.05 },
  { key: 'minPlaySec', label: 'Gioco minimo per iniziare (s)', min: 0, max: 10, step: 0.1 },
  { key: 'maxGapSec', label: 'Pausa massima nel rally (s)', min: 0, max: 20, step: 0.1 },
  { key: 'padBeforeSec', label: 'Margine prima (s)', min: 0, max: 10, step: 0.1 },
  { key: 'padAfterSec', label: 'Margine dopo (s)', min: 0, max: 10, step: 0.1 },
  { key: 'minRallySec', label: 'Durata minima del rally (s)', min: 0, max: 60, step: 0.1 },
  { key: 'stationaryKeepAliveSec', label: 'Memoria della palla ferma (s)', min: 0, max: 30, step: 0.5 },
];

export function IntervalsPanel(p: Props) {
  const selectedCount = p.intervals.filter((i) => i.selected).length;
  const selection = selectionState(p.intervals);
  const has = p.current !== null && p.current < p.intervals.length;
  const saveText = { saved: 'Modifiche salvate', saving: 'Salvataggio…', failed: 'Modifiche non salvate' }[p.saveState];

  return (
    <div class="panel intervals-panel">
      <div class="row space-between">
        <p class="muted summary" id="intervals-summary">
          {countOf(p.intervals.length, 'intervallo', 'intervalli')} · {selectedCount} da esportare ({formatTime(totalLength(p.intervals))})
        </p>
        <p class={`save-state save-${p.saveState}`} id="save-state">
          {saveText}
          {p.saveState === 'failed' ? (
            <button type="button" class="link-btn" onClick={p.onRetrySave}>Riprova</button>
          ) : null}
        </p>
      </div>

      {p.provisional && p.intervals.length > 0 ? (
        <p class="callout provisional" id="intervals-provisional">
          Intervalli provvisori: ricavati dai fotogrammi analizzati finora. Quando l'analisi sarà completa
          verranno sostituiti da quelli definitivi.
        </p>
      ) : null}

      <div class="toolbar" role="toolbar" aria-label="Modifica dell'intervallo">
        <button type="button" class="btn btn-small" disabled={!has} onClick={p.onPlay} title="Riproduci l'intervallo">Riproduci</button>
        <button type="button" class="btn btn-small" disabled={!has || p.disabled} onClick={p.onStartHere} title="L'intervallo inizia al cursore">Inizio qui</button>
        <button type="button" class="btn btn-small" disabled={!has || p.disabled} onClick={p.onEndHere} title="L'intervallo finisce al cursore">Fine qui</button>
        <button type="button" class="btn btn-small" disabled={p.disabled || p.intervals.length === 0} onClick={p.onSplit} title="Dividi l'intervallo sotto il cursore">Dividi</button>
        <button type="button" class="btn btn-small" disabled={!has || p.disabled || (p.current ?? 0) >= p.intervals.length - 1} onClick={p.onMerge} title="Unisci con l'intervallo successivo">Unisci</button>
        <button type="button" class="btn btn-small" disabled={p.disabled} onClick={p.onAdd} title="Aggiungi un intervallo al cursore">Aggiungi</button>
        <button type="button" class="btn btn-small btn-danger" id="interval-delete" disabled={!has || p.disabled} onClick={p.onDelete} title="Elimina l'intervallo (Canc)">Elimina</button>
      </div>

      {p.intervals.length === 0 ? (
        <p class="hint">
          {p.hasResults ? 'Nessun intervallo di gioco: prova a cambiare le regole qui sotto o aggiungine uno.' : 'Gli intervalli compariranno al termine dell\'analisi.'}
        </p>
      ) : (
        <div class="interval-table" role="listbox" aria-label="Intervalli" id="interval-list">
          <div class="interval-row interval-head" aria-hidden="true">
            <input type="checkbox" aria-label="Seleziona tutti" checked={selection === 'all'}
              indeterminate={selection === 'some'}
              onChange={(e) => p.onAll((e.target as HTMLInputElement).checked)} disabled={p.disabled} />
            <span>#</span><span>Inizio</span><span>Fine</span><span>Durata</span>
          </div>
          {p.intervals.map((interval, i) => (
            <div key={i} role="option" aria-selected={i === p.current}
              class={`interval-row${i === p.current ? ' is-current' : ''}`} onClick={() => p.onCurrent(i)}>
              <input type="checkbox" aria-label={`Esporta l'intervallo ${i + 1}`} checked={interval.selected} disabled={p.disabled}
                onClick={(e) => e.stopPropagation()}
                onChange={(e) => p.onToggle(i, (e.target as HTMLInputElement).checked)} />
              <span class="muted">{i + 1}</span>
              <span>{formatTime(interval.start)}</span>
              <span>{formatTime(interval.end)}</span>
              <span>{formatTime(interval.end - interval.start)}</span>
            </div>
          ))}
        </div>
      )}

      <div class="row">
        <button type="button" class="btn btn-small" disabled={!p.hasSource || p.disabled} onClick={p.onRestore}
          title="Torna agli intervalli ricavati dall'analisi">Ripristina</button>
      </div>

      <details class="advanced rally-rules">
        <summary>Regole dei rally</summary>
        {PARAMS.map((f) => (
          <label class="field" key={f.key} for={`rule-${f.key}`}>
            <span>{f.label}</span>
            <input id={`rule-${f.key}`} type="number" min={f.min} max={f.max} step={f.step} value={p.params[f.key]}
              disabled={p.disabled || !p.hasResults}
              onChange={(e) => {
                const v = Number((e.target as HTMLInputElement).value);
                if (Number.isFinite(v)) p.onParams({ ...p.params, [f.key]: Math.min(f.max, Math.max(f.min, v)) });
              }} />
          </label>
        ))}
        <label class="check" for="rule-stationary">
          <input id="rule-stationary" type="checkbox" checked={p.params.ignoreStationary} disabled={p.disabled || !p.hasResults}
            onChange={(e) => p.onParams({ ...p.params, ignoreStationary: (e.target as HTMLInputElement).checked })} />
          <span>La palla ferma non è gioco</span>
        </label>
      </details>
    </div>
  );
}
