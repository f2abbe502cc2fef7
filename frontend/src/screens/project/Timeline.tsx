// The strip under the player: how many sampled frames saw a ball along the
// video (density), the intervals as bars whose ends can be dragged, and the
// playhead. A press on the strip seeks; dragging scrubs. The strip shows a
// window of the video: Ctrl + wheel zooms around the pointer, + and − around
// the playhead, the wheel and the bar below scroll it, and it follows the
// playhead while the video plays.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { FrameResultRow } from '../../api';
import type { EditInterval } from '../../logic/intervals';
import { formatTime } from '../../ui/format';
import { isTyping } from '../../ui/keys';
import { densityBinCount, densityBins } from './density';
import {
  chooseTicks,
  clampView,
  contains,
  followPlayhead,
  fractionAt,
  revealInterval,
  scrollBy,
  timeAtFraction,
  zoomAround,
  type View,
} from './timelineView';

interface Props {
  duration: number;
  rows: readonly FrameResultRow[];
  minConf: number;
  intervals: readonly EditInterval[];
  current: number | null;
  time: number;
  /** While true the window turns its page to keep the playhead in sight. */
  playing: boolean;
  onSeek: (time: number) => void;
  onSelect: (index: number) => void;
  onEdge: (index: number, edge: 'start' | 'end', time: number) => void;
}

type EdgeDrag = { index: number; edge: 'start' | 'end'; time: number };
type ThumbDrag = { pointerX: number; start: number };

const BIN_PX = 3;
/** One key press zooms by this much. */
const KEY_ZOOM = 1.5;
/** Wheel zoom per pixel of wheel travel. */
const WHEEL_ZOOM_PER_PX = 0.003;
const LINE_PX = 16;
/** The scroll bar's thumb is never narrower than this, even for a few seconds of a long match. */
const THUMB_PX = 6;

const HINT = 'Ctrl + rotellina o + / − per ingrandire; rotellina per scorrere';

const zoomKey = (e: KeyboardEvent): number | null => {
  if (e.key === '+' || e.key === '=' || e.code === 'NumpadAdd') return 1 / KEY_ZOOM;
  if (e.key === '-' || e.key === '−' || e.code === 'NumpadSubtract') return KEY_ZOOM;
  return null;
};

const pct = (fraction: number) => `${fraction * 100}%`;

export function Timeline({ duration, rows, minConf, intervals, current, time, playing, onSeek, onSelect, onEdge }: Props) {
  const root = useRef<HTMLDivElement>(null);
  const track = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [edge, setEdge] = useState<EdgeDrag | null>(null);
  const [thumb, setThumb] = useState<ThumbDrag | null>(null);
  const scrubbing = useRef(false);
  // Starts on the whole video; clampView turns the infinite span into the duration.
  const [stored, setView] = useState<View>({ start: 0, span: Number.POSITIVE_INFINITY });
  const view = clampView(stored, duration);
  const end = view.start + view.span;
  const zoomed = view.span > 0 && view.span < duration;

  // Window listeners read the newest values through this, without re-subscribing.
  const live = useRef({ duration, time, view });
  live.current = { duration, time, view };
  // A selection made on the strip itself must not move the window under the pointer.
  const selectedHere = useRef<number | null>(null);

  useLayoutEffect(() => {
    const el = track.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    setWidth(el.clientWidth);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const el = canvas.current;
    if (!el || width <= 0) return;
    const height = el.clientHeight || 28;
    const ratio = window.devicePixelRatio || 1;
    el.width = Math.round(width * ratio);
    el.height = Math.round(height * ratio);
    const g = el.getContext('2d');
    if (!g) return;
    g.scale(ratio, ratio);
    g.clearRect(0, 0, width, height);
    const count = densityBinCount(width, BIN_PX, view.span, rows.length, duration);
    const bins = densityBins(rows, duration, count, minConf, view.start, end);
    const step = width / Math.max(1, bins.length);
    bins.forEach((value, i) => {
      if (value < 0) return;
      g.fillStyle = 'rgba(154, 161, 177, 0.25)';
      g.fillRect(i * step, height - 2, Math.max(1, step - 0.5), 2);
      if (value > 0) {
        const h = Math.max(2, value * (height - 2));
        g.fillStyle = 'rgba(190, 230, 60, 0.85)';
        g.fillRect(i * step, height - h, Math.max(1, step - 0.5), h);
      }
    });
  }, [rows, duration, width, minConf, view.start, end]);

  // Over the strip, its scroll bar and its labels, Ctrl + wheel zooms around the
  // pointer and the wheel alone scrolls a zoomed strip. Attached by hand: the
  // listener must not be passive, or Ctrl + wheel would zoom the page. Updates
  // build on the newest window, as several wheel events can come between renders.
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const { duration: d, view: v } = live.current;
      const rect = track.current?.getBoundingClientRect();
      if (!(d > 0) || !rect || rect.width <= 0) return;
      const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? rect.width : 1;
      if (e.ctrlKey) {
        e.preventDefault();
        const fraction = (e.clientX - rect.left) / rect.width;
        const factor = Math.min(2, Math.max(0.5, Math.exp(e.deltaY * unit * WHEEL_ZOOM_PER_PX)));
        setView((now) => {
          const shown = clampView(now, d);
          return zoomAround(shown, d, timeAtFraction(shown, fraction), factor);
        });
        return;
      }
      if (v.span >= d) return;
      const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
      if (delta === 0) return;
      e.preventDefault();
      setView((now) => scrollBy(now, d, ((delta * unit) / rect.width) * clampView(now, d).span));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, []);

  // + and − zoom around the playhead, like the page's other keys: not while typing or with modifiers.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || isTyping(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
      const factor = zoomKey(e);
      const { duration: d, time: t } = live.current;
      if (factor === null || !(d > 0)) return;
      e.preventDefault();
      setView((now) => zoomAround(now, d, t, factor));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // A newly chosen interval comes into view, unless it was chosen on the strip.
  useEffect(() => {
    const fromStrip = selectedHere.current === current;
    selectedHere.current = null;
    if (current === null || fromStrip) return;
    const interval = intervals[current];
    if (interval) setView((v) => revealInterval(v, duration, interval.start, interval.end));
    // Only a change of choice moves the window: edits to the chosen interval leave it.
  }, [current]);

  // Page turn while playing, but never under a drag or a scrub.
  useEffect(() => {
    if (!playing || edge || thumb || scrubbing.current || contains(view, time)) return;
    setView((v) => followPlayhead(v, duration, time));
  }, [playing, time, edge, thumb, view.start, view.span, duration]);

  // The pointer's time, kept inside the window so a drag past the side stops at it.
  const timeAt = (clientX: number) => {
    const el = track.current;
    if (!el || !(duration > 0)) return 0;
    const rect = el.getBoundingClientRect();
    return timeAtFraction(view, rect.width > 0 ? (clientX - rect.left) / rect.width : 0);
  };
  const at = (t: number) => pct(fractionAt(view, t));

  const select = (index: number) => {
    selectedHere.current = index;
    onSelect(index);
  };

  const onTrackDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    (e.currentTarget as Element).setPointerCapture(e.pointerId);
    scrubbing.current = true;
    onSeek(timeAt(e.clientX));
  };
  const onTrackMove = (e: PointerEvent) => {
    if (edge) setEdge({ ...edge, time: timeAt(e.clientX) });
    else if (scrubbing.current) onSeek(timeAt(e.clientX));
  };
  const onTrackUp = () => {
    scrubbing.current = false;
    if (edge) {
      onEdge(edge.index, edge.edge, edge.time);
      setEdge(null);
    }
  };

  // The scroll bar: the thumb drags the window, a press beside it centres the window there.
  const scrollFraction = (clientX: number) => {
    const rect = scroller.current?.getBoundingClientRect();
    return rect && rect.width > THUMB_PX ? (clientX - rect.left - THUMB_PX / 2) / (rect.width - THUMB_PX) : 0;
  };
  const onScrollDown = (e: PointerEvent) => {
    if (e.button !== 0 || !zoomed) return;
    (e.currentTarget as Element).setPointerCapture(e.pointerId);
    // A grabbed thumb moves from where it is; a press beside it first centres the window there.
    const onThumb = e.target instanceof Element && e.target.classList.contains('timeline-scroll-thumb');
    const start = onThumb
      ? view.start
      : clampView({ start: scrollFraction(e.clientX) * duration - view.span / 2, span: view.span }, duration).start;
    if (!onThumb) setView({ start, span: view.span });
    setThumb({ pointerX: e.clientX, start });
  };
  const onScrollMove = (e: PointerEvent) => {
    if (!thumb) return;
    const rect = scroller.current?.getBoundingClientRect();
    if (!rect || rect.width <= THUMB_PX) return;
    const moved = ((e.clientX - thumb.pointerX) / (rect.width - THUMB_PX)) * duration;
    setView(clampView({ start: thumb.start + moved, span: view.span }, duration));
  };
  const onScrollUp = () => setThumb(null);

  const ticks = chooseTicks(view, width);
  // On the scroll bar the whole video spans the bar less the thumb's least width, which the thumb adds.
  const onBar = (t: number) => (duration > 0 ? Math.min(1, Math.max(0, t / duration)) : 0);
  const barLeft = (t: number, offsetPx = 0) => `calc(${onBar(t)} * (100% - ${THUMB_PX}px) + ${offsetPx}px)`;

  return (
    <div class="timeline" ref={root}>
      <div
        class="timeline-track"
        ref={track}
        title={HINT}
        onPointerDown={onTrackDown}
        onPointerMove={onTrackMove}
        onPointerUp={onTrackUp}
        onPointerCancel={onTrackUp}
      >
        <canvas class="timeline-density" ref={canvas} />
        <div class="timeline-bars">
          {intervals.map((interval, i) => {
            const start = edge?.index === i && edge.edge === 'start' ? edge.time : interval.start;
            const stop = edge?.index === i && edge.edge === 'end' ? edge.time : interval.end;
            const lo = Math.min(start, stop);
            const hi = Math.max(start, stop);
            if (hi < view.start || lo > end) return null;
            // Clipped to the window; an end outside it has no handle to grab.
            const from = Math.max(lo, view.start);
            const to = Math.min(hi, end);
            const handles = (['start', 'end'] as const).filter((which) => (which === 'start' ? lo >= view.start : hi <= end));
            return (
              <div
                key={i}
                class={`timeline-bar${i === current ? ' is-current' : ''}${interval.selected ? '' : ' is-unselected'}${lo < view.start ? ' is-cut-start' : ''}${hi > end ? ' is-cut-end' : ''}`}
                style={{ left: at(from), width: pct(view.span > 0 ? (to - from) / view.span : 0) }}
                title={`${i + 1}: ${formatTime(interval.start)} – ${formatTime(interval.end)}`}
                onPointerDown={(e) => {
                  e.stopPropagation();
                  // A bar cut by a side comes into view with the start the playhead goes to.
                  setView((v) => revealInterval(v, duration, interval.start, interval.end));
                  select(i);
                  onSeek(interval.start);
                }}
              >
                {handles.map((which) => (
                  <span
                    key={which}
                    class={`timeline-edge timeline-edge-${which}`}
                    title={which === 'start' ? "Trascina per spostare l'inizio" : 'Trascina per spostare la fine'}
                    onPointerDown={(e) => {
                      e.stopPropagation();
                      track.current?.setPointerCapture(e.pointerId);
                      select(i);
                      setEdge({ index: i, edge: which, time: interval[which] });
                    }}
                  />
                ))}
              </div>
            );
          })}
        </div>
        {contains(view, time) ? <div class="timeline-playhead" style={{ left: at(time) }} /> : null}
      </div>
      <div
        class={`timeline-scroll${zoomed ? ' is-zoomed' : ''}`}
        ref={scroller}
        title={zoomed ? 'Trascina per scorrere la timeline' : HINT}
        onPointerDown={onScrollDown}
        onPointerMove={onScrollMove}
        onPointerUp={onScrollUp}
        onPointerCancel={onScrollUp}
      >
        <div class="timeline-scroll-thumb" style={{ left: barLeft(view.start), width: barLeft(view.span, THUMB_PX) }} />
        <div class="timeline-scroll-playhead" style={{ left: barLeft(time, THUMB_PX / 2) }} />
      </div>
      <div class="timeline-ticks" aria-hidden="true">
        {ticks.map((tick) => (
          <span key={tick.time} style={{ left: pct(tick.at) }} class={tick.align === 'start' ? 'tick-first' : tick.align === 'end' ? 'tick-last' : ''}>
            {tick.label}
          </span>
        ))}
      </div>
    </div>
  );
}
