// The records the page and the native side exchange: the project store's
// rows, the analysis run's request and messages, the engine, export and dialog
// records, and the bridge the shell installs. Types only, so that the command
// wrappers (api.ts) and the readers of run messages (logic/) can both use them
// without importing each other.

// ---------------------------------------------------------------------------
// Records of the project store (snake_case keys, as the native side sends them)

export type ProjectStatus = string;

export interface Project {
  id: string;
  name: string;
  video_path: string | null;
  video_original_name: string | null;
  status: ProjectStatus;
  progress: number;
  has_poi: boolean;
  /** The front end's own JSON text, stored as it is sent. */
  results_json: string | null;
  created_at: string;
  updated_at: string;
}

export interface StoredFrameResult {
  id: number;
  project_id: string;
  frame_index: number;
  timestamp: number;
  has_ball: boolean;
  conf: number | null;
  pos_x: number | null;
  pos_y: number | null;
  detections_json: string | null;
  preview_b64: string | null;
}

/** One row of save_frame_results (camelCase keys, as the native side reads them). */
export interface FrameResultRow {
  frameIndex: number;
  timestamp: number;
  hasBall: boolean;
  conf: number | null;
  posX: number | null;
  posY: number | null;
}

export interface ProjectEdits {
  project_id: string;
  intervals_json: string | null;
  source_intervals_json: string | null;
  created_at: string;
  updated_at: string;
}

/** An interval as stored in intervals_json and read by the export (seconds). */
export interface RawInterval {
  start: number;
  end: number;
}

export interface Poi {
  x: number;
  y: number;
  width: number;
  height: number;
}

// ---------------------------------------------------------------------------
// Analysis run: request and messages (camelCase keys)

/** A point in the 640 x 640 reference space (the frame letterboxed into it). */
export interface Point {
  x: number;
  y: number;
}

/** All 17 keys are always sent; the four nullable ones as null when absent. */
export interface RunRequest {
  videoPath: string;
  /** Where sampling starts (seconds) and the index its first sample gets. */
  startTime: number;
  startFrame: number;
  /** Samples per second of video time. */
  targetFps: number;
  /** Sampling stops before this time in the video (seconds). */
  durationSec: number;
  /** The playing area in the reference space; used from 4 points on. */
  areaPolygon: Point[] | null;
  /** Every 15th frame carries a preview image. */
  drawPreview: boolean;
  /** With a playing area, infer only the area's enlarged crop. */
  cropOnlyWithRoi: boolean;
  /** Thin out inference while no moving ball is seen: after idleWindowSec, every idleStride-th frame. */
  idleSampling: boolean;
  idleWindowSec: number;
  idleStride: number;
  /** Stationary detections (the same spot 5 times within idleKeepAliveSec) are not play. */
  idleIgnoreStatic: boolean;
  idleKeepAliveSec: number;
  idleHitMinConf: number;
  title: string | null;
  totalFrames: number | null;
  projectId: string | null;
}

/** A detected ball in the 640 reference space. Non-finite numbers arrive as null. */
export interface Detection {
  cx: number;
  cy: number;
  area: number;
  conf: number;
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  pass?: 'full' | 'crop';
}

/** Measured durations of one frame in milliseconds; unmeasured ones are absent. */
export interface Timings {
  frameWait?: number;
  preFull?: number;
  runFull?: number;
  decFull?: number;
  preCrop?: number;
  runCrop?: number;
  decCrop?: number;
  preview?: number;
  delivery?: number;
}

export interface FrameEvent {
  frameIdx: number;
  timestamp: number;
  /** Highest conf first; empty for a frame the run skipped. */
  detections: Detection[];
  timings: Timings;
  log: string;
  /** A 640 x 640 JPEG in standard base64, on every 15th frame with drawPreview. */
  previewJpeg?: string;
}

export type RunEvent =
  | { type: 'log'; lines: string[] }
  | { type: 'results'; frames: FrameEvent[] }
  /** `stage` is "provider", "model" or "video". */
  | { type: 'startError'; stage: string; reason: string }
  | { type: 'error'; error: string }
  | { type: 'ended' }
  | { type: 'stopped' }
  | { type: 'interrupted'; reason: string };

/** What analysis_recover read back from a project's run journal. */
export interface RecoveredJournal {
  /** The last closing line, as written (its "type" says how the run ended). */
  end: Record<string, unknown> | null;
  /** The frames of the journal's results lines, unchecked (read them with readRecoveredJournal). */
  frames: unknown[];
  startFrame: unknown;
  startTime: unknown;
}

export interface RecoverAnswer {
  /** A run of the project was still registered (it has now been stopped). */
  alive: boolean;
  journal: RecoveredJournal | null;
}

// ---------------------------------------------------------------------------
// Engine records

export interface EngineInfo {
  available: boolean;
  platform: string;
  /** e.g. "CPU, 2 sessions"; null before the first benchmark on this machine. */
  cachedProvider: string | null;
  /** Why analysis cannot run (available false), else null. */
  reason: string | null;
  backgroundSlower: boolean;
}

export interface EngineSelection {
  /** The page's own record as last saved, or null. */
  record: unknown;
  key: string;
  keyMatches: boolean;
}

export interface ReferenceScore {
  query: number;
  score: number | null;
}

export interface BenchmarkResult {
  provider: string;
  sessions: number;
  throughput: number | null;
  benchmarked: boolean;
  reference: ReferenceScore[];
}

export interface EngineTestProgress {
  done: number;
  total: number;
}

// ---------------------------------------------------------------------------
// Export records

export type ExportStage = 'probe' | 'extract' | 'concat' | 'done';

export interface ExportProgress {
  stage: ExportStage;
  current: number;
  total: number;
  /** 0 to 1; null while probing. */
  percent: number | null;
}

export interface ExportResult {
  outputPath: string;
  totalSeconds: number;
}

// ---------------------------------------------------------------------------
// Dialogs

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  recursive?: boolean;
  canCreateDirectories?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  canCreateDirectories?: boolean;
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface ConfirmOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
}

// ---------------------------------------------------------------------------
// The bridge the shell installs in every page

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export interface BridgeChannel {
  onmessage: (message: unknown) => void;
}

export interface DialogBridge {
  open(options: object): Promise<string | string[] | null>;
  save(options: object): Promise<string | null>;
  confirm(message: string, options?: object): Promise<boolean>;
  message(message: string, options?: object): Promise<string>;
}

export interface VelmoraBridge {
  invoke(cmd: string, args?: object): Promise<unknown>;
  listen<T>(event: string, callback: (event: BridgeEvent<T>) => void): () => void;
  Channel: new (onmessage?: (message: unknown) => void) => BridgeChannel;
  videoSrc(path: string): string;
  dialog?: DialogBridge;
}

declare global {
  interface Window {
    __velmora?: VelmoraBridge;
  }
}
