// The strip under the player: how many sampled frames saw a ball along the
// video (density), the intervals as bars whose ends can be dragged, and the
// playhead. A press on the strip seeks; dragging scrubs.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { FrameResultRow } from '../../api';
import type { EditInterval } from '../../logic/intervals';
import { formatTime } from '../../ui/format';
import { densityBins } from './density';

interface Props {
  duration: number;
  rows: readonly FrameResultRow[];
  minConf: number;
  intervals: readonly EditInterval[];
  current: number | null;
  time: number;
  onSeek: (time: number) => void;
  onSelect: (index: number) => void;
  onEdge: (index: number, edge: 'start' | 'end', time: number) => void;
}

type EdgeDrag = { index: number; edge: 'start' | 'end'; time: number };

const BIN_PX = 3;

export function Timeline({ duration, rows, minConf, intervals, current, time, onSeek, onSelect, onEdge }: Props) {
  const track = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [width, setWidth] = useState(0);
  const [edge, setEdge] = useState<EdgeDrag | null>(null);
  const scrubbing = useRef(false);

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
    const bins = densityBins(rows, duration, Math.max(1, Math.floor(width / BIN_PX)), minConf);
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
  }, [rows, duration, width, minConf]);

  const timeAt = (clientX: number) => {
    const el = track.current;
    if (!el || !(duration > 0)) return 0;
    const rect = el.getBoundingClientRect();
    return Math.min(duration, Math.max(0, ((clientX - rect.left) / rect.width) * duration));
  };
  const at = (t: number) => `${duration > 0 ? (Math.min(duration, Math.max(0, t)) / duration) * 100 : 0}%`;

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

  const ticks = duration > 0 ? [0, 0.25, 0.5, 0.75, 1].map((f) => f * duration) : [];

  return (
    <div class="timeline">
      <div
        class="timeline-track"
        ref={track}
        onPointerDown={onTrackDown}
        onPointerMove={onTrackMove}
        onPointerUp={onTrackUp}
        onPointerCancel={onTrackUp}
      >
        <canvas class="timeline-density" ref={canvas} />
        <div class="timeline-bars">
          {intervals.map((interval, i) => {
            const start = edge?.index === i && edge.edge === 'start' ? edge.time : interval.start;
            const end = edge?.index === i && edge.edge === 'end' ? edge.time : interval.end;
            return (
              <div
                key={i}
                class={`timeline-bar${i === current ? ' is-current' : ''}${interval.selected ? '' : ' is-unselected'}`}
                style={{ left: at(Math.min(start, end)), width: at(Math.abs(end - start)) }}
                title={`${i + 1}: ${formatTime(interval.start)} – ${formatTime(interval.end)}`}
                onPointerDown={(e) => { e.stopPropagation(); onSelect(i); onSeek(interval.start); }}
              >
                {(['start', 'end'] as const).map((which) => (
                  <span
                    key={which}
                    class={`timeline-edge timeline-edge-${which}`}
                    title={which === 'start' ? "Trascina per spostare l'inizio" : 'Trascina per spostare la fine'}
                    onPointerDown={(e) => {
                      e.stopPropagation();
                      track.current?.setPointerCapture(e.pointerId);
                      onSelect(i);
                      setEdge({ index: i, edge: which, time: interval[which] });
                    }}
                  />
                ))}
              </div>
            );
          })}
        </div>
        <div class="timeline-playhead" style={{ left: at(time) }} />
      </div>
      <div class="timeline-ticks" aria-hidden="true">
        {ticks.map((t, i) => (
          <span key={i} style={{ left: at(t) }} class={i === 0 ? 'tick-first' : i === ticks.length - 1 ? 'tick-last' : ''}>
            {formatTime(t, false)}
          </span>
        ))}
      </div>
    </div>
  );
}
