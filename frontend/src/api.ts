// The page's only road to the native side: typed wrappers of every command,
// event, channel, dialog and the local-video address the page uses. Callers
// never name a command or a key themselves, so a wrong key is a compile error.
// Every rejection becomes a CommandError: a plain Italian message for the user
// with the native (English, technical) text kept as its detail.

import { parseRunEvent } from './logic/runMessages';
import type {
  BridgeChannel,
  DialogBridge,
  ConfirmOptions,
  EngineInfo,
  EngineSelection,
  BenchmarkResult,
  EngineTestProgress,
  ExportProgress,
  ExportResult,
  FrameResultRow,
  MessageOptions,
  OpenDialogOptions,
  Poi,
  Project,
  ProjectEdits,
  RecoverAnswer,
  RunEvent,
  RunRequest,
  SaveDialogOptions,
  StoredFrameResult,
  VelmoraBridge,
} from './wire';

export type * from './wire';


const NO_BRIDGE = 'the native bridge is not available';

function bridge(): VelmoraBridge {
  const found = typeof window === 'undefined' ? undefined : window.__velmora;
  if (!found) throw new CommandError('bridge', NO_BRIDGE);
  return found;
}

// ---------------------------------------------------------------------------
// Errors

/** A failed call, ready to show: `message` in plain Italian, `detail` the native text. */
export interface UserError {
  message: string;
  detail: string;
}

export class CommandError extends Error implements UserError {
  readonly command: string;
  readonly detail: string;

  constructor(command: string, reason: unknown) {
    const detail = reasonText(reason);
    super(italianMessage(command, detail));
    this.name = 'CommandError';
    this.command = command;
    this.detail = detail;
  }
}

/** Any caught value as { message, detail }; `fallback` is the Italian text for a non-command failure. */
export function toUserError(error: unknown, fallback = 'Si è verificato un errore imprevisto.'): UserError {
  if (error instanceof CommandError) return { message: error.message, detail: error.detail };
  return { message: fallback, detail: reasonText(error) };
}

function reasonText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason !== null && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

// What the user was doing when each command failed.
const FAILED: Record<string, string> = {
  bridge: "Collegamento con l'applicazione non disponibile.",
  get_projects: "Impossibile caricare l'elenco dei progetti.",
  get_project: 'Impossibile aprire il progetto.',
  create_project: 'Impossibile creare il progetto.',
  update_project_name: 'Impossibile rinominare il progetto.',
  update_project_status: 'Impossibile aggiornare lo stato del progetto.',
  update_project_results: 'Impossibile salvare i dati del progetto.',
  update_project_video_path: 'Impossibile associare il video al progetto.',
  delete_project: 'Impossibile eliminare il progetto.',
  reset_project_analysis: "Impossibile azzerare l'analisi del progetto.",
  import_video: 'Impossibile importare il video nella cartella del progetto.',
  get_thumbnail: 'Impossibile leggere la miniatura del progetto.',
  save_thumbnail: 'Impossibile salvare la miniatura del progetto.',
  get_preview: "Impossibile leggere l'anteprima del progetto.",
  save_preview: "Impossibile salvare l'anteprima del progetto.",
  get_logs: "Impossibile leggere il registro dell'analisi.",
  save_logs: "Impossibile salvare il registro dell'analisi.",
  get_timing: "Impossibile leggere la durata dell'analisi.",
  save_timing: "Impossibile salvare la durata dell'analisi.",
  get_frame_results: "Impossibile leggere i risultati dell'analisi.",
  get_last_frame_index: "Impossibile leggere il punto in cui l'analisi si è fermata.",
  save_frame_results: "Impossibile salvare i risultati dell'analisi.",
  get_edit_data: 'Impossibile leggere gli intervalli di gioco.',
  init_edit_source: "Impossibile salvare gli intervalli ricavati dall'analisi.",
  save_edit_intervals: 'Impossibile salvare le modifiche agli intervalli.',
  get_poi: "Impossibile leggere l'area di gioco.",
  save_poi: "Impossibile salvare l'area di gioco.",
  analysis_engine_info: 'Impossibile leggere lo stato del motore di analisi.',
  analysis_engine_selection_get: 'Impossibile leggere la scelta del motore di analisi.',
  analysis_engine_selection_set: 'Impossibile salvare la scelta del motore di analisi.',
  analysis_benchmark: 'La prova del motore di analisi non è riuscita.',
  analysis_prepare: 'Impossibile preparare il motore di analisi.',
  analysis_start: "Impossibile avviare l'analisi.",
  analysis_stop: "Impossibile fermare l'analisi.",
  analysis_recover: "Impossibile recuperare l'analisi interrotta.",
  analysis_journal_clear: "Impossibile eliminare i dati dell'analisi interrotta.",
  export_trimmed_video: 'Esportazione non riuscita.',
  close_window: 'Impossibile chiudere la finestra.',
  minimize_window: 'Impossibile ridurre a icona la finestra.',
  toggle_maximize_window: 'Impossibile ingrandire o ripristinare la finestra.',
  reveal_in_folder: 'Impossibile mostrare il file nella sua cartella.',
  notify_if_unfocused: 'Impossibile mostrare la notifica.',
  set_landscape_lock: "Impossibile bloccare l'orientamento.",
  haptic_tick: 'Impossibile inviare la vibrazione.',
  haptic_prepare: 'Impossibile preparare la vibrazione.',
  'plugin:dialog|open': 'Impossibile aprire la finestra di scelta dei file.',
  'plugin:dialog|save': 'Impossibile aprire la finestra di salvataggio.',
  'plugin:dialog|message': 'Impossibile mostrare il messaggio.',
  'plugin:window|start_dragging': 'Impossibile spostare la finestra.',
  'plugin:window|is_maximized': 'Impossibile leggere lo stato della finestra.',
  'plugin:app|version': "Impossibile leggere la versione dell'applicazione.",
};

// The system's reasons a folder cannot be written, in Italian.
const FOLDER_REASONS: Record<string, string> = {
  'Permission denied': 'permesso negato',
  'Operation not permitted': 'operazione non permessa',
  'No such file or directory': 'la cartella non esiste e non si può creare',
  'Not a directory': 'nel percorso c\'è un file al posto di una cartella',
  'Read-only file system': 'il disco è in sola lettura',
  'No space left on device': 'spazio su disco esaurito',
};

// Native texts with a cause the user can act on, tried in order; the first
// whose test matches (for the command, when one is named) gives the message.
const CAUSES: { commands?: string[]; test: RegExp; message: string | ((match: RegExpMatchArray) => string) }[] = [
  { test: /native bridge is not available/, message: FAILED.bridge ?? '' },
  { test: /^Command .* not found$/, message: "Questa funzione non è disponibile in questa versione dell'applicazione." },
  { test: /^poisoned lock/, message: "Errore interno dell'applicazione: riavviala e riprova." },
  {
    commands: ['export_trimmed_video'],
    test: /^Cannot write into the output folder `(.*)`: (.*) \(os error \d+\)$/,
    message: (m) => `Impossibile scrivere nella cartella "${m[1]}" (${FOLDER_REASONS[m[2] ?? ''] ?? m[2]}): scegli un'altra cartella per il video esportato.`,
  },
  { test: /FOREIGN KEY constraint failed/, message: 'Il progetto non esiste più.' },
  { test: /installation is incomplete|reinstall/i, message: "L'installazione è incompleta: reinstalla Velmora." },
  { test: /database is locked|SQLITE_BUSY/i, message: 'Il database è occupato: riprova tra qualche istante.' },
  { test: /No space left on device/i, message: 'Spazio su disco esaurito.' },
  { test: /Permission denied/i, message: 'Permesso negato: controlla i permessi della cartella o del file.' },
  { commands: ['reveal_in_folder'], test: /^file not found$/, message: 'Il file non esiste più: potrebbe essere stato spostato o eliminato.' },
  {
    commands: ['export_trimmed_video'],
    test: /nothing to export/,
    message: 'Nessun intervallo da esportare: seleziona almeno un intervallo.',
  },
  {
    commands: ['export_trimmed_video'],
    test: /is out of range for/,
    message: 'Gli intervalli selezionati non corrispondono più a quelli salvati: riprova.',
  },
  { commands: ['export_trimmed_video'], test: /has no video_path/, message: 'Il progetto non ha un video da esportare.' },
  {
    commands: ['import_video', 'analysis_start', 'export_trimmed_video'],
    test: /No such file or directory|not found at|does not exist/i,
    message: 'Il video non si trova più nel percorso indicato.',
  },
];

function italianMessage(command: string, detail: string): string {
  for (const cause of CAUSES) {
    if (cause.commands && !cause.commands.includes(command)) continue;
    const match = detail.match(cause.test);
    if (match) return typeof cause.message === 'string' ? cause.message : cause.message(match);
  }
  return FAILED[command] ?? 'Operazione non riuscita.';
}

// ---------------------------------------------------------------------------
// Command table: wire names, the keys each sends and what each resolves with

type Empty = Record<string, never>;

interface Commands {
  get_projects: [Empty, Project[]];
  get_project: [{ id: string }, Project | null];
  create_project: [{ name: string }, Project];
  update_project_name: [{ id: string; name: string }, null];
  update_project_status: [{ id: string; status: string; progress: number }, null];
  update_project_results: [{ id: string; resultsJson: string }, null];
  update_project_video_path: [{ id: string; videoPath: string }, null];
  delete_project: [{ id: string }, null];
  reset_project_analysis: [{ projectId: string }, null];
  import_video: [{ projectId: string; path: string }, string];
  get_thumbnail: [{ projectId: string }, string | null];
  save_thumbnail: [{ projectId: string; thumbnailB64: string }, null];
  get_preview: [{ projectId: string }, string | null];
  save_preview: [{ projectId: string; previewB64: string }, null];
  get_logs: [{ projectId: string }, string | null];
  save_logs: [{ projectId: string; logsJson: string }, null];
  get_timing: [{ projectId: string }, number | null];
  save_timing: [{ projectId: string; elapsedSecs: number }, null];
  get_frame_results: [{ projectId: string }, StoredFrameResult[]];
  get_last_frame_index: [{ projectId: string }, number | null];
  save_frame_results: [{ projectId: string; rows: FrameResultRow[] }, null];
  get_edit_data: [{ projectId: string }, ProjectEdits | null];
  init_edit_source: [{ projectId: string; intervalsJson: string }, null];
  save_edit_intervals: [{ projectId: string; intervalsJson: string }, null];
  get_poi: [{ id: string }, Poi | null];
  save_poi: [{ id: string; x: number; y: number; width: number; height: number }, null];
  analysis_engine_info: [Empty, EngineInfo];
  analysis_engine_selection_set: [{ record: Record<string, unknown> }, null];
  analysis_engine_selection_get: [Empty, EngineSelection];
  analysis_benchmark: [Empty, BenchmarkResult];
  analysis_prepare: [Empty, null];
  analysis_start: [{ request: RunRequest; onEvent: BridgeChannel }, number];
  analysis_stop: [{ runId: number }, null];
  analysis_journal_clear: [{ projectId: string }, null];
  analysis_recover: [{ projectId: string }, RecoverAnswer];
  export_trimmed_video: [{ projectId: string; outputPath: string; selectedIndices: number[] | null }, ExportResult];
  close_window: [Empty, null];
  minimize_window: [Empty, null];
  toggle_maximize_window: [Empty, null];
  reveal_in_folder: [{ path: string }, null];
  notify_if_unfocused: [{ title: string; body: string }, null];
  set_landscape_lock: [{ locked: boolean }, null];
  haptic_tick: [Empty, null];
  haptic_prepare: [Empty, null];
  'plugin:window|start_dragging': [Empty, null];
  'plugin:window|is_maximized': [Empty, boolean];
  'plugin:app|version': [Empty, string];
}

type CommandName = keyof Commands;

async function call<K extends CommandName>(command: K, args: Commands[K][0]): Promise<Commands[K][1]> {
  try {
    return (await bridge().invoke(command, args)) as Commands[K][1];
  } catch (reason) {
    if (reason instanceof CommandError) throw new CommandError(command, reason.detail);
    throw new CommandError(command, reason);
  }
}

// ---------------------------------------------------------------------------
// Projects (every project command takes `projectId`; the wire key differs per command)

export const getProjects = () => call('get_projects', {});
export const getProject = ({ projectId }: { projectId: string }) => call('get_project', { id: projectId });
export const createProject = ({ name }: { name: string }) => call('create_project', { name });
export const updateProjectName = ({ projectId, name }: { projectId: string; name: string }) =>
  call('update_project_name', { id: projectId, name });
/** `progress` 0 to 1. */
export const updateProjectStatus = ({ projectId, status, progress }: { projectId: string; status: string; progress: number }) =>
  call('update_project_status', { id: projectId, status, progress });
/** Stores the front end's own JSON text; the native side also sets the status "completed". */
export const updateProjectResults = ({ projectId, resultsJson }: { projectId: string; resultsJson: string }) =>
  call('update_project_results', { id: projectId, resultsJson });
/** Records the video's path where it is; its thumbnail is removed. */
export const updateProjectVideoPath = ({ projectId, videoPath }: { projectId: string; videoPath: string }) =>
  call('update_project_video_path', { id: projectId, videoPath });
/** Deletes the project with its results, intervals and folder (an imported video included). */
export const deleteProject = ({ projectId }: { projectId: string }) => call('delete_project', { id: projectId });
/** Throws away frame results, intervals, logs and timing; keeps video, area, preview and thumbnail. */
export const resetProjectAnalysis = ({ projectId }: { projectId: string }) =>
  call('reset_project_analysis', { projectId });

// Project files

/** Moves the user's file into the project folder; resolves with its new path. */
export const importVideo = ({ projectId, path }: { projectId: string; path: string }) =>
  call('import_video', { projectId, path });
/** Base64 JPEG or null. */
export const getThumbnail = ({ projectId }: { projectId: string }) => call('get_thumbnail', { projectId });
/** Standard base64 without any data-URL prefix. */
export const saveThumbnail = ({ projectId, thumbnailB64 }: { projectId: string; thumbnailB64: string }) =>
  call('save_thumbnail', { projectId, thumbnailB64 });
export const getPreview = ({ projectId }: { projectId: string }) => call('get_preview', { projectId });
/** Standard base64 without any data-URL prefix. */
export const savePreview = ({ projectId, previewB64 }: { projectId: string; previewB64: string }) =>
  call('save_preview', { projectId, previewB64 });
export const getLogs = ({ projectId }: { projectId: string }) => call('get_logs', { projectId });
export const saveLogs = ({ projectId, logsJson }: { projectId: string; logsJson: string }) =>
  call('save_logs', { projectId, logsJson });
/** Seconds the analysis took, or null. */
export const getTiming = ({ projectId }: { projectId: string }) => call('get_timing', { projectId });
export const saveTiming = ({ projectId, elapsedSecs }: { projectId: string; elapsedSecs: number }) =>
  call('save_timing', { projectId, elapsedSecs });

// Frame results

/** Ordered by frame index; a frame saved twice comes twice. */
export const getFrameResults = ({ projectId }: { projectId: string }) => call('get_frame_results', { projectId });
export const getLastFrameIndex = ({ projectId }: { projectId: string }) => call('get_last_frame_index', { projectId });
/** One transaction per batch; an empty batch is not sent. */
export async function saveFrameResults({ projectId, rows }: { projectId: string; rows: FrameResultRow[] }): Promise<null> {
  if (rows.length === 0) return null;
  return call('save_frame_results', { projectId, rows });
}

// Edit intervals and playing area

export const getEditData = ({ projectId }: { projectId: string }) => call('get_edit_data', { projectId });
/** Sets both the current and the derived intervals (the target of "Ripristina"). */
export const initEditSource = ({ projectId, intervalsJson }: { projectId: string; intervalsJson: string }) =>
  call('init_edit_source', { projectId, intervalsJson });
export const saveEditIntervals = ({ projectId, intervalsJson }: { projectId: string; intervalsJson: string }) =>
  call('save_edit_intervals', { projectId, intervalsJson });
export const getPoi = ({ projectId }: { projectId: string }) => call('get_poi', { id: projectId });
export const savePoi = ({ projectId, x, y, width, height }: { projectId: string } & Poi) =>
  call('save_poi', { id: projectId, x, y, width, height });

// Engine

export const analysisEngineInfo = () => call('analysis_engine_info', {});
export const analysisEngineSelectionGet = () => call('analysis_engine_selection_get', {});
/** The native side adds this machine's `key` to the record. */
export const analysisEngineSelectionSet = ({ record }: { record: Record<string, unknown> }) =>
  call('analysis_engine_selection_set', { record });
/** Progress arrives through listenEngineTestProgress while the call is pending. */
export const analysisBenchmark = () => call('analysis_benchmark', {});
/** Warms the engine up; does nothing while a run is registered. */
export const analysisPrepare = () => call('analysis_prepare', {});

// Analysis runs

/**
 * Starts a run and resolves with its id. Every message of the run's channel
 * reaches `onEvent` already read (see logic/runMessages); a message that is
 * not a run message is dropped.
 */
export async function analysisStart(request: RunRequest, onEvent: (event: RunEvent) => void): Promise<number> {
  let Channel: VelmoraBridge['Channel'];
  try {
    Channel = bridge().Channel;
  } catch (error) {
    throw new CommandError('analysis_start', error instanceof CommandError ? error.detail : error);
  }
  const channel = new Channel((message) => {
    const event = parseRunEvent(message);
    if (event) onEvent(event);
  });
  return call('analysis_start', { request, onEvent: channel });
}

export const analysisStop = ({ runId }: { runId: number }) => call('analysis_stop', { runId });
/** Stops a run of the project that is still alive, then reads back its journal. */
export const analysisRecover = ({ projectId }: { projectId: string }) => call('analysis_recover', { projectId });
export const analysisJournalClear = ({ projectId }: { projectId: string }) =>
  call('analysis_journal_clear', { projectId });

// Export

/**
 * Exports the intervals at `selectedIndices` (positions in the saved
 * intervals_json, in export order), or every saved interval when null.
 * Progress arrives through listenExportProgress.
 */
export const exportTrimmedVideo = ({
  projectId,
  outputPath,
  selectedIndices,
}: {
  projectId: string;
  outputPath: string;
  selectedIndices: number[] | null;
}) => call('export_trimmed_video', { projectId, outputPath, selectedIndices });

// Window and desktop

export const closeWindow = () => call('close_window', {});
export const minimizeWindow = () => call('minimize_window', {});
export const toggleMaximizeWindow = () => call('toggle_maximize_window', {});
/** Starts moving the window with the pointer (the title bar's drag). */
export const startDragging = () => call('plugin:window|start_dragging', {});
export const isMaximized = () => call('plugin:window|is_maximized', {});
export const appVersion = () => call('plugin:app|version', {});
export const revealInFolder = ({ path }: { path: string }) => call('reveal_in_folder', { path });
/** Shows a system notification only when the window does not have the focus. */
export const notifyIfUnfocused = ({ title, body }: { title: string; body: string }) =>
  call('notify_if_unfocused', { title, body });
export const setLandscapeLock = ({ locked }: { locked: boolean }) => call('set_landscape_lock', { locked });
export const hapticTick = () => call('haptic_tick', {});
export const hapticPrepare = () => call('haptic_prepare', {});

// ---------------------------------------------------------------------------
// Events

function listenTo<T>(event: string, callback: (payload: T) => void): () => void {
  const velmora = typeof window === 'undefined' ? undefined : window.__velmora;
  if (!velmora) return () => {};
  return velmora.listen<T>(event, (message) => callback(message.payload));
}

/** Returns the function that stops listening. */
export const listenExportProgress = (callback: (progress: ExportProgress) => void) =>
  listenTo<ExportProgress>('export-progress', callback);

/** Returns the function that stops listening. */
export const listenEngineTestProgress = (callback: (progress: EngineTestProgress) => void) =>
  listenTo<EngineTestProgress>('engine-test-progress', callback);

// ---------------------------------------------------------------------------
// Local video

/** The address a <video> element (or a fetch) reads a local file from. */
export function videoSrc(path: string): string {
  return bridge().videoSrc(path);
}

// ---------------------------------------------------------------------------
// Native dialogs

type DialogCommand = 'plugin:dialog|open' | 'plugin:dialog|save' | 'plugin:dialog|message';

async function dialogCall<T>(command: DialogCommand, run: (dialog: DialogBridge) => Promise<T>): Promise<T> {
  try {
    const dialog = bridge().dialog;
    if (!dialog) throw NO_BRIDGE;
    return await run(dialog);
  } catch (reason) {
    throw new CommandError(command, reason instanceof CommandError ? reason.detail : reason);
  }
}

/** One file (or folder) path, or null when the user cancelled. */
export function openDialog(options: OpenDialogOptions & { multiple?: false }): Promise<string | null>;
/** The chosen paths, or null when the user cancelled. */
export function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return dialogCall('plugin:dialog|open', (dialog) => dialog.open(options));
}

/** The chosen path, or null when the user cancelled. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return dialogCall('plugin:dialog|save', (dialog) => dialog.save(options));
}

/** True when the user pressed the confirming button. */
export function confirmDialog(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  return dialogCall('plugin:dialog|message', (dialog) => dialog.confirm(message, options));
}

/** Resolves with the pressed button's label once the user closed the dialog. */
export function messageDialog(message: string, options: MessageOptions = {}): Promise<string> {
  return dialogCall('plugin:dialog|message', (dialog) => dialog.message(message, options));
}
