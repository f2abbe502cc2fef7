// The playing area over the video: drawn point by point, moved by its corners
// or as a whole. The SVG's user space is the 640 reference space of the
// analysis, cropped to the video's own rectangle, so what is drawn over the
// picture is stored without any conversion.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Point } from '../../api';
import { letterbox, MIN_AREA_POINTS, REFERENCE_SIZE, type VideoSize } from '../../logic/geometry';

interface Props {
  video: VideoSize;
  area: Point[] | null;
  drawing: boolean;
  /** The finished polygon (null: drawing cancelled). */
  onDrawn: (area: Point[] | null) => void;
  /** The polygon after a move. */
  onMoved: (area: Point[]) => void;
}

type Drag = { kind: 'vertex'; index: number } | { kind: 'body'; from: Point; start: Point[] };

const CLOSE_PX = 12;

export function AreaOverlay({ video, area, drawing, onDrawn, onMoved }: Props) {
  const svg = useRef<SVGSVGElement>(null);
  const [points, setPoints] = useState<Point[]>([]);
  const [hover, setHover] = useState<Point | null>(null);
  const [moved, setMoved] = useState<Point[] | null>(null);
  const drag = useRef<Drag | null>(null);

  const box = letterbox(video);
  const vx = box.padX;
  const vy = box.padY;
  const vw = REFERENCE_SIZE - 2 * box.padX;
  const vh = REFERENCE_SIZE - 2 * box.padY;

  useEffect(() => {
    if (!drawing) { setPoints([]); setHover(null); }
  }, [drawing]);

  // Keys while drawing: Enter closes, Backspace takes back a point; Escape is the view's.
  useEffect(() => {
    if (!drawing) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        finish(points);
      } else if (e.key === 'Backspace') {
        e.preventDefault();
        setPoints((p) => p.slice(0, -1));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [drawing, points]);

  const toReference = (e: { clientX: number; clientY: number }): Point | null => {
    const el = svg.current;
    const matrix = el?.getScreenCTM();
    if (!el || !matrix) return null;
    const p = new DOMPoint(e.clientX, e.clientY).matrixTransform(matrix.inverse());
    return { x: Math.min(vx + vw, Math.max(vx, p.x)), y: Math.min(vy + vh, Math.max(vy, p.y)) };
  };

  // One screen pixel in reference units.
  const unit = () => {
    const el = svg.current;
    return el && el.clientWidth > 0 ? Math.max(vw / el.clientWidth, vh / el.clientHeight) : 1;
  };

  const finish = (list: Point[]) => {
    if (list.length >= MIN_AREA_POINTS) onDrawn(list);
  };

  const onDrawClick = (e: MouseEvent) => {
    const p = toReference(e);
    if (!p) return;
    const first = points[0];
    if (first && points.length >= MIN_AREA_POINTS && Math.hypot(first.x - p.x, first.y - p.y) <= CLOSE_PX * unit()) {
      finish(points);
      return;
    }
    setPoints([...points, p]);
  };

  const startDrag = (e: PointerEvent, d: Drag) => {
    e.stopPropagation();
    e.preventDefault();
    (e.currentTarget as Element).setPointerCapture(e.pointerId);
    drag.current = d;
    setMoved(area);
  };

  const onDragMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d || !area) return;
    const p = toReference(e);
    if (!p) return;
    if (d.kind === 'vertex') {
      setMoved(area.map((q, i) => (i === d.index ? p : q)));
    } else {
      const xs = d.start.map((q) => q.x);
      const ys = d.start.map((q) => q.y);
      // The whole polygon stays on the picture.
      const dx = Math.min(vx + vw - Math.max(...xs), Math.max(vx - Math.min(...xs), p.x - d.from.x));
      const dy = Math.min(vy + vh - Math.max(...ys), Math.max(vy - Math.min(...ys), p.y - d.from.y));
      setMoved(d.start.map((q) => ({ x: q.x + dx, y: q.y + dy })));
    }
  };

  const endDrag = () => {
    if (!drag.current) return;
    drag.current = null;
    if (moved && area && moved.some((p, i) => p.x !== area[i]?.x || p.y !== area[i]?.y)) onMoved(moved);
    setMoved(null);
  };

  const shown = moved ?? area;
  const r = 6 * unit();
  const path = (list: Point[]) => list.map((p) => `${p.x},${p.y}`).join(' ');

  return (
    <svg
      ref={svg}
      class={`area-overlay${drawing ? ' area-drawing' : ''}`}
      viewBox={`${vx} ${vy} ${vw} ${vh}`}
      preserveAspectRatio="xMidYMid meet"
      onClick={drawing ? onDrawClick : undefined}
      onDblClick={drawing ? (e) => { e.preventDefault(); finish(points); } : undefined}
      onPointerMove={(e) => { if (drawing) setHover(toReference(e)); else onDragMove(e); }}
      onPointerUp={endDrag}
      onPointerCancel={endDrag}
    >
      {drawing ? (
        <g class="area-draft">
          {points.length > 0 ? <polyline points={path(hover ? [...points, hover] : points)} /> : null}
          {points.map((p, i) => (
            <circle key={i} cx={p.x} cy={p.y} r={i === 0 && points.length >= MIN_AREA_POINTS ? r * 1.6 : r} />
          ))}
        </g>
      ) : shown ? (
        <g class="area-shape">
          <polygon
            class="area-body"
            points={path(shown)}
            onPointerDown={(e) => { const p = toReference(e); if (p && area) startDrag(e, { kind: 'body', from: p, start: area }); }}
          />
          {shown.map((p, i) => (
            <circle key={i} class="area-vertex" cx={p.x} cy={p.y} r={r}
              onPointerDown={(e) => startDrag(e, { kind: 'vertex', index: i })} />
          ))}
        </g>
      ) : null}
    </svg>
  );
}
