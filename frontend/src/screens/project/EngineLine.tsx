// Which engine the analysis will use on this machine, and the benchmark that
// chooses it (with its progress).
import { useEffect, useState } from 'preact/hooks';
import {
  analysisBenchmark,
  analysisEngineInfo,
  analysisEngineSelectionGet,
  analysisEngineSelectionSet,
  listenEngineTestProgress,
  type BenchmarkResult,
  type EngineInfo,
} from '../../api';
import { useNotices } from '../../ui/notices';

/** "CPU, 2 sessions" as the page says it. */
function italianSessions(text: string): string {
  return text.replace(/, (\d+) sessions?$/, (_, n: string) => `, ${n} ${n === '1' ? 'sessione' : 'sessioni'}`);
}

export function EngineLine({ disabled }: { disabled: boolean }) {
  const notices = useNotices();
  const [info, setInfo] = useState<EngineInfo | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [testing, setTesting] = useState<{ done: number; total: number } | null>(null);

  const load = async () => {
    try {
      setInfo(await analysisEngineInfo());
    } catch (error) {
      notices.error(error);
    }
    try {
      const selection = await analysisEngineSelectionGet();
      const record = selection.record as Record<string, unknown> | null;
      if (selection.keyMatches && record && typeof record.provider === 'string') {
        const throughput = typeof record.throughput === 'number' ? ` · ${record.throughput.toFixed(0)} inferenze/s` : '';
        setChosen(`${italianSessions(`${record.provider}, ${String(record.sessions)} sessions`)}${throughput}`);
      } else {
        setChosen(null);
      }
    } catch {
      setChosen(null); // the line then shows the cached provider alone
    }
  };
  useEffect(() => { void load(); }, []);

  const benchmark = async () => {
    setTesting({ done: 0, total: 0 });
    const stop = listenEngineTestProgress((p) => setTesting({ done: p.done, total: p.total }));
    try {
      const result: BenchmarkResult = await analysisBenchmark();
      await analysisEngineSelectionSet({
        record: { provider: result.provider, sessions: result.sessions, throughput: result.throughput },
      }).catch((error) => notices.error(error));
      notices.info(`Motore scelto: ${result.provider}.`);
      await load();
    } catch (error) {
      notices.error(error);
    } finally {
      stop();
      setTesting(null);
    }
  };

  let line = 'Lettura…';
  if (info && !info.available) line = 'Non disponibile su questo computer';
  else if (info) line = chosen ?? (info.cachedProvider ? italianSessions(info.cachedProvider) : 'Non ancora provato su questo computer');

  return (
    <div class="engine">
      <div class="engine-line">
        <span class="engine-label">Motore di analisi</span>
        <button type="button" class="btn btn-small" id="engine-test" onClick={() => void benchmark()}
          disabled={disabled || testing !== null || (info !== null && !info.available)}>
          {testing ? 'Prova in corso…' : 'Prova motore'}
        </button>
      </div>
      <p class="engine-value" id="engine-line" title={info?.reason ?? line}>{line}</p>
      {info && !info.available && info.reason ? <p class="hint hint-error">{info.reason}</p> : null}
      {testing ? (
        <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={testing.total} aria-valuenow={testing.done}>
          <div class="progress-bar" style={{ width: `${testing.total > 0 ? (testing.done / testing.total) * 100 : 0}%` }} />
        </div>
      ) : null}
    </div>
  );
}
