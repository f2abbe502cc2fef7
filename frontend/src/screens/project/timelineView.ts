// The timeline's visible window: which stretch of the video the strip shows,
// how it zooms, scrolls and follows the playhead, and which time labels fit.
// Plain numbers only, so the component stays a thin layer of events.
import { formatTime } from '../../ui/format';

/** The stretch of the video on the strip: from `start`, `span` seconds long. */
export interface View {
  start: number;
  span: number;
}

/** The closest zoom still shows this much video, so neighbouring frames stay apart. */
export const MIN_SPAN_SEC = 5;
/** Room kept beside a revealed interval or a followed playhead, as a share of the window. */
export const MARGIN = 0.05;

const valid = (duration: number) => Number.isFinite(duration) && duration > 0;

export const wholeView = (duration: number): View => ({ start: 0, span: valid(duration) ? duration : 0 });

/** The view as the strip can show it: span within [min, duration], window inside the video. */
export function clampView(view: View, duration: number): View {
  if (!valid(duration)) return { start: 0, span: 0 };
  const span = Math.min(duration, Math.max(Math.min(MIN_SPAN_SEC, duration), Number.isFinite(view.span) ? view.span : duration));
  const start = Math.min(duration - span, Math.max(0, Number.isFinite(view.start) ? view.start : 0));
  return { start, span };
}

export const isWhole = (view: View, duration: number) => clampView(view, duration).span >= duration;

export const contains = (view: View, time: number) => time >= view.start && time <= view.start + view.span;

/** Position of a time on the strip, 0 at its left side and 1 at its right. */
export const fractionAt = (view: View, time: number) => (view.span > 0 ? (time - view.start) / view.span : 0);

/** The time under a point of the strip, `fraction` of its width from the left, kept inside the window. */
export const timeAtFraction = (view: View, fraction: number) =>
  view.start + Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0)) * view.span;

/**
 * Zoom by `factor` (below 1 zooms in) keeping `anchor` where it is on the strip.
 * An anchor outside the window (a playhead scrolled away) ends in the middle.
 */
export function zoomAround(view: View, duration: number, anchor: number, factor: number): View {
  const from = clampView(view, duration);
  if (from.span <= 0 || !(factor > 0)) return from;
  let at = fractionAt(from, anchor);
  if (!(at >= 0 && at <= 1)) at = 0.5;
  const span = clampView({ start: 0, span: from.span * factor }, duration).span;
  return clampView({ start: anchor - at * span, span }, duration);
}

/** Move the window by `seconds` (negative: towards the start). */
export const scrollBy = (view: View, duration: number, seconds: number): View =>
  clampView({ start: view.start + seconds, span: view.span }, duration);

/** While playing: once the playhead leaves the window, turn the page so it sits near the left side. */
export function followPlayhead(view: View, duration: number, time: number): View {
  const shown = clampView(view, duration);
  if (!Number.isFinite(time) || contains(shown, time)) return shown;
  return clampView({ start: time - MARGIN * shown.span, span: shown.span }, duration);
}

/**
 * Bring [from, to] into view with a small margin: the zoom stays when the
 * interval fits, otherwise the window widens just enough; the window moves
 * as little as it can.
 */
export function revealInterval(view: View, duration: number, from: number, to: number): View {
  const shown = clampView(view, duration);
  const a = Math.min(from, to);
  const b = Math.max(from, to);
  if (!Number.isFinite(a) || !Number.isFinite(b) || shown.span <= 0) return shown;
  if (a >= shown.start && b <= shown.start + shown.span) return shown;
  const needed = (b - a) / (1 - 2 * MARGIN);
  if (needed > shown.span) return clampView({ start: a - MARGIN * needed, span: needed }, duration);
  const margin = MARGIN * shown.span;
  const start = a < shown.start ? a - margin : b + margin - shown.span;
  return clampView({ start, span: shown.span }, duration);
}

// ------------------------------------------------------------------ ticks

/** Round label steps, in seconds; past the last one the step doubles. */
const STEPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
/** A label's width per character at the strip's type size, a little generous. */
const CHAR_PX = 6.5;

export interface Tick {
  time: number;
  label: string;
  /** Place on the strip, 0..1. */
  at: number;
  /** Labels near a side are set flush against it so they stay inside the strip. */
  align: 'start' | 'center' | 'end';
}

const labelFor = (time: number, step: number) => formatTime(time, step < 1);

/** The smallest round step whose labels (set flush at the sides) cannot touch on `widthPx`. */
export function tickStep(view: View, widthPx: number): number {
  const end = view.start + view.span;
  let step = STEPS[0]!;
  // Doubling 64 times outgrows any video; the bound only guards a zero width.
  for (let i = 0; i < STEPS.length + 64; i += 1) {
    step = i < STEPS.length ? STEPS[i]! : STEPS[STEPS.length - 1]! * 2 ** (i - STEPS.length + 1);
    // A flush label spans a whole label width from its tick, a centred one half of it.
    const labelPx = labelFor(end, step).length * CHAR_PX;
    if ((step / view.span) * widthPx >= 1.5 * labelPx + 6) return step;
  }
  return step;
}

/** Time labels at a round step for the window, never two alike. */
export function chooseTicks(view: View, widthPx: number): Tick[] {
  if (!(view.span > 0) || !(widthPx > 0)) return [];
  const step = tickStep(view, widthPx);
  // Whole multiples of the step, counted in tenths so 0.1 steps add up exactly.
  const tenths = Math.round(step * 10);
  const first = Math.ceil((view.start * 10 - 1e-6) / tenths);
  const last = Math.floor(((view.start + view.span) * 10 + 1e-6) / tenths);
  const ticks: Tick[] = [];
  for (let k = first; k <= last; k += 1) {
    const time = (k * tenths) / 10;
    const label = labelFor(time, step);
    if (ticks.length > 0 && ticks[ticks.length - 1]!.label === label) continue;
    const at = fractionAt(view, time);
    const halfPx = (label.length * CHAR_PX) / 2;
    const align = at * widthPx < halfPx ? 'start' : (1 - at) * widthPx < halfPx ? 'end' : 'center';
    ticks.push({ time, label, at, align });
  }
  return ticks;
}
