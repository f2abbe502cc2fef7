// The 640 x 640 reference space of the analysis: the video frame letterboxed
// into it (scaled to fit, centred, grey bars on the short side). The playing
// area and every detection live in this space.

import type { Point, Poi } from '../wire';

export const REFERENCE_SIZE = 640;

/** The run uses an area only from this many points on; fewer means no area. */
export const MIN_AREA_POINTS = 4;

export interface Letterbox {
  scale: number;
  padX: number;
  padY: number;
}

export interface VideoSize {
  width: number;
  height: number;
}

export function letterbox({ width, height }: VideoSize): Letterbox {
  const scale = Math.min(REFERENCE_SIZE / width, REFERENCE_SIZE / height);
  return {
    scale,
    padX: (REFERENCE_SIZE - scale * width) / 2,
    padY: (REFERENCE_SIZE - scale * height) / 2,
  };
}

/** A position in video pixels to the reference space. */
export function toReference(point: Point, video: VideoSize): Point {
  const box = letterbox(video);
  return { x: point.x * box.scale + box.padX, y: point.y * box.scale + box.padY };
}

/** A reference-space position to video pixels. */
export function fromReference(point: Point, video: VideoSize): Point {
  const box = letterbox(video);
  return { x: (point.x - box.padX) / box.scale, y: (point.y - box.padY) / box.scale };
}

/** The area the run and the rally rule use: the polygon from 4 points on, else none. */
export function usableArea(polygon: readonly Point[] | null | undefined): Point[] | null {
  return polygon && polygon.length >= MIN_AREA_POINTS ? polygon.map((p) => ({ x: p.x, y: p.y })) : null;
}

/**
 * Even-odd test, the run's own: strict comparisons only, so points on an
 * edge or a vertex fall as these comparisons decide.
 */
export function pointInPolygon(px: number, py: number, polygon: readonly Point[]): boolean {
  let inside = false;
  const n = polygon.length;
  for (let i = 0; i < n; i++) {
    const vi = polygon[i]!;
    const vj = polygon[i === 0 ? n - 1 : i - 1]!;
    if (py < vi.y !== py < vj.y) {
      const xc = ((py - vi.y) * (vj.x - vi.x)) / (vj.y - vi.y) + vi.x;
      if (px < xc) inside = !inside;
    }
  }
  return inside;
}

/** The bounding rectangle of a polygon, or null for an empty one. */
export function polygonBounds(polygon: readonly Point[]): Poi | null {
  if (polygon.length === 0) return null;
  const xs = polygon.map((p) => p.x);
  const ys = polygon.map((p) => p.y);
  const x = Math.min(...xs);
  const y = Math.min(...ys);
  return { x, y, width: Math.max(...xs) - x, height: Math.max(...ys) - y };
}
