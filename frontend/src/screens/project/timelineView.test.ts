import { describe, expect, it } from 'vitest';
import {
  MIN_SPAN_SEC,
  chooseTicks,
  clampView,
  followPlayhead,
  fractionAt,
  revealInterval,
  scrollBy,
  tickStep,
  timeAtFraction,
  wholeView,
  zoomAround,
  type View,
} from './timelineView';

const MATCH = 90 * 60;
const close = (view: View, start: number, span: number) => {
  expect(view.start).toBeCloseTo(start, 6);
  expect(view.span).toBeCloseTo(span, 6);
};

describe('clampView', () => {
  it.each([
    ['an endless span is the whole video', { start: 0, span: Infinity }, 100, 0, 100],
    ['a span past the video is the whole video', { start: 40, span: 500 }, 100, 0, 100],
    ['a span below the closest zoom widens', { start: 10, span: 0.5 }, 100, 10, MIN_SPAN_SEC],
    ['a short video shows whole at any zoom', { start: 0, span: 0.1 }, 1, 0, 1],
    ['a window past the end slides back', { start: 98, span: 10 }, 100, 90, 10],
    ['a window before the start slides forward', { start: -3, span: 10 }, 100, 0, 10],
    ['no duration shows nothing', { start: 5, span: 10 }, 0, 0, 0],
    ['an unknown duration shows nothing', { start: 5, span: 10 }, Number.NaN, 0, 0],
  ])('%s', (_, view, duration, start, span) => {
    close(clampView(view, duration), start, span);
  });
});

describe('zoomAround', () => {
  it('keeps the pointed time under the pointer', () => {
    const view = { start: 600, span: 1200 };
    const anchor = 600 + 0.3 * 1200;
    for (const factor of [0.5, 0.1, 1.7]) {
      const zoomed = zoomAround(view, MATCH, anchor, factor);
      expect(zoomed.span).toBeCloseTo(1200 * factor, 6);
      expect(fractionAt(zoomed, anchor)).toBeCloseTo(0.3, 6);
    }
  });

  it('stops at the closest zoom and at the whole video', () => {
    close(zoomAround({ start: 100, span: 8 }, MATCH, 104, 0.1), 104 - 0.5 * MIN_SPAN_SEC, MIN_SPAN_SEC);
    close(zoomAround({ start: 100, span: 3000 }, MATCH, 1600, 4), 0, MATCH);
  });

  it.each([
    ['the start', 10, 0],
    ['the end', MATCH - 10, MATCH - 2000],
  ])('zooming out near %s stays inside the video', (_, anchor, start) => {
    close(zoomAround({ start: anchor - 500, span: 1000 }, MATCH, anchor, 2), start, 2000);
  });

  it('centres an anchor that lies outside the window', () => {
    const zoomed = zoomAround({ start: 0, span: 600 }, MATCH, 3000, 0.5);
    close(zoomed, 3000 - 150, 300);
  });

  it('zooming in then out by the same factor comes back', () => {
    const view = { start: 1000, span: 900 };
    const back = zoomAround(zoomAround(view, MATCH, 1234, 1 / 1.5), MATCH, 1234, 1.5);
    close(back, 1000, 900);
  });
});

describe('scrolling and mapping', () => {
  it.each([
    [100, 1100],
    [-400, 600],
    [-5000, 0],
    [9000, MATCH - 300],
  ])('scrolling by %s s moves the window and stops at the ends', (seconds, start) => {
    close(scrollBy({ start: 1000, span: 300 }, MATCH, seconds), start, 300);
  });

  it('a whole view does not scroll', () => {
    close(scrollBy(wholeView(MATCH), MATCH, 60), 0, MATCH);
  });

  it('maps strip positions to times inside the window only', () => {
    const view = { start: 60, span: 30 };
    expect([-0.5, 0, 0.5, 1, 1.5].map((f) => timeAtFraction(view, f))).toEqual([60, 60, 75, 90, 90]);
    expect(fractionAt(view, 67.5)).toBe(0.25);
  });
});

describe('followPlayhead', () => {
  it.each([
    ['inside the window', 1200, 1000],
    ['at the right side', 1300, 1000],
    ['past the right side: the page turns', 1300.1, 1300.1 - 15],
    ['before the window', 500, 500 - 15],
    ['near the end of the video', MATCH - 1, MATCH - 300],
  ])('playhead %s', (_, time, start) => {
    close(followPlayhead({ start: 1000, span: 300 }, MATCH, time), start, 300);
  });
});

describe('revealInterval', () => {
  it.each([
    ['a visible interval leaves the window', 1050, 1100, 1000, 300],
    ['one to the right comes in at the right side, margin kept', 1400, 1450, 1450 + 15 - 300, 300],
    ['one to the left comes in at the left side', 700, 760, 700 - 15, 300],
    ['one cut by the right side slides in', 1280, 1320, 1320 + 15 - 300, 300],
    ['a longer one widens the window just enough', 2000, 2540, 2000 - 30, 600],
    ['one longer than the video shows the whole video', 0, MATCH, 0, MATCH],
    ['one at the very start stays inside the video', 0, 20, 0, 300],
  ])('%s', (_, from, to, start, span) => {
    close(revealInterval({ start: 1000, span: 300 }, MATCH, from, to), start, span);
  });

  it('takes the ends in either order', () => {
    expect(revealInterval({ start: 1000, span: 300 }, MATCH, 1450, 1400)).toEqual(revealInterval({ start: 1000, span: 300 }, MATCH, 1400, 1450));
  });
});

describe('chooseTicks', () => {
  const labels = (view: View, width: number) => chooseTicks(view, width).map((t) => t.label);

  it('reads a 1 s video in tenths, every label once', () => {
    expect(labels(wholeView(1), 916)).toEqual(['0:00,0', '0:00,1', '0:00,2', '0:00,3', '0:00,4', '0:00,5', '0:00,6', '0:00,7', '0:00,8', '0:00,9', '0:01,0']);
    expect(labels(wholeView(1), 300)).toEqual(['0:00,0', '0:00,5', '0:01,0']);
  });

  it('reads a whole match in ten-minute steps', () => {
    expect(labels(wholeView(MATCH), 916)).toEqual(['0:00', '10:00', '20:00', '30:00', '40:00', '50:00', '1:00:00', '1:10:00', '1:20:00', '1:30:00']);
  });

  it.each([
    ['ten minutes', { start: 3000, span: 600 }, 60],
    ['one minute', { start: 3000, span: 60 }, 5],
    ['the closest zoom', { start: 3000, span: MIN_SPAN_SEC }, 0.5],
    ['the closest zoom past the hour', { start: 3700, span: MIN_SPAN_SEC }, 1],
  ])('a zoomed match over %s picks a round step', (_, view, step) => {
    expect(tickStep(view, 916)).toBe(step);
  });

  it.each([
    ['whole 1 s video', wholeView(1), 916],
    ['whole 1 s video, narrow', wholeView(1), 120],
    ['whole match', wholeView(MATCH), 916],
    ['whole match, narrow', wholeView(MATCH), 200],
    ['match at the closest zoom', { start: 3001.37, span: MIN_SPAN_SEC }, 916],
    ['match past the hour at the closest zoom', { start: 3700.2, span: MIN_SPAN_SEC }, 1600],
    ['match over a minute', { start: 3010.3, span: 60 }, 916],
    ['a long recording', wholeView(10 * 3600), 300],
  ])('%s: labels at round steps inside the window, never two alike, never touching', (_, view, width) => {
    const ticks = chooseTicks(view, width);
    const step = tickStep(view, width);
    expect(ticks.length).toBeGreaterThan(0);
    expect(new Set(ticks.map((t) => t.label)).size).toBe(ticks.length);
    for (const tick of ticks) {
      expect(tick.time).toBeGreaterThanOrEqual(view.start - 1e-9);
      expect(tick.time).toBeLessThanOrEqual(view.start + view.span + 1e-9);
      expect(Math.abs(tick.time / step - Math.round(tick.time / step))).toBeLessThan(1e-6);
    }
    // Estimated label extents (6.5 px a character) never overlap nor leave the strip.
    const spans = ticks.map((t) => {
      const w = t.label.length * 6.5;
      const x = t.at * width;
      return t.align === 'start' ? [x, x + w] : t.align === 'end' ? [x - w, x] : [x - w / 2, x + w / 2];
    });
    spans.forEach(([a, b], i) => {
      expect(a).toBeGreaterThanOrEqual(-1e-6);
      expect(b).toBeLessThanOrEqual(width + 1e-6);
      if (i > 0) expect(a).toBeGreaterThan(spans[i - 1]![1]!);
    });
  });

  it('shows nothing without a width or a video', () => {
    expect(chooseTicks(wholeView(MATCH), 0)).toEqual([]);
    expect(chooseTicks(wholeView(0), 916)).toEqual([]);
  });
});
