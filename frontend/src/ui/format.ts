// How times, dates and states read on screen (Italian conventions).

/** Seconds as m:ss.d (or h:mm:ss.d from one hour on); "–" for no value. */
export function formatTime(seconds: number | null | undefined, tenths = true): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '–';
  const total = Math.max(0, seconds);
  const whole = Math.floor(tenths ? Math.round(total * 10) / 10 : Math.round(total));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  let text = h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
  if (tenths) text += `,${Math.floor((Math.round(total * 10) % 10 + 10) % 10)}`;
  return text;
}

/** A remaining time as words: "circa 2 min", "meno di un minuto". */
export function formatRemaining(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return 'calcolo del tempo…';
  if (seconds < 60) return 'meno di un minuto';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `circa ${minutes} min`;
  const h = Math.floor(minutes / 60);
  return `circa ${h} h ${minutes % 60} min`;
}

/** SQLite's UTC "YYYY-MM-DD HH:MM:SS" as a local Italian date and time. */
export function formatDate(sqliteUtc: string): string {
  const date = new Date(sqliteUtc.replace(' ', 'T') + 'Z');
  if (Number.isNaN(date.getTime())) return sqliteUtc;
  return date.toLocaleString('it-IT', { dateStyle: 'short', timeStyle: 'short' });
}

/** The project states the page writes, with their labels. */
export const STATUS = {
  idle: 'idle',
  analyzing: 'analyzing',
  interrupted: 'interrupted',
  completed: 'completed',
  error: 'error',
} as const;

const STATUS_LABELS: Record<string, string> = {
  idle: 'Da analizzare',
  analyzing: 'Analisi in corso',
  interrupted: 'Analisi interrotta',
  completed: 'Analizzato',
  error: 'Analisi non riuscita',
};

export function statusLabel(status: string): string {
  return STATUS_LABELS[status] ?? status;
}

/** A 0..1 fraction as a whole percentage. */
export function percent(fraction: number): string {
  const value = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
  return `${Math.floor(value * 100)}%`;
}

/** The last part of a path, for showing a file's name. */
export function fileName(path: string): string {
  const parts = path.split('/');
  return parts[parts.length - 1] || path;
}

/** "1 intervallo", "3 intervalli". */
export function countOf(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}
