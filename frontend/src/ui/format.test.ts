import { describe, expect, it } from 'vitest';
import { countOf, fileName, formatRemaining, formatTime, percent } from './format';

describe('formatTime', () => {
  it.each([
    [0, '0:00,0'],
    [9.96, '0:10,0'],
    [61.25, '1:01,3'],
    [3599.94, '59:59,9'],
    [3723.4, '1:02:03,4'],
    [-3, '0:00,0'],
    [Number.NaN, '–'],
    [null, '–'],
  ])('%s s reads %s', (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
  });

  it('without tenths rounds to the second', () => {
    expect(formatTime(59.6, false)).toBe('1:00');
  });
});

describe('other formats', () => {
  it.each([
    [null, 'calcolo del tempo…'],
    [30, 'meno di un minuto'],
    [150, 'circa 3 min'],
    [3 * 3600 + 5 * 60, 'circa 3 h 5 min'],
  ])('remaining %s reads %s', (seconds, text) => {
    expect(formatRemaining(seconds)).toBe(text);
  });

  it('percent clamps and floors', () => {
    expect([percent(0.999), percent(1.5), percent(-1), percent(Number.NaN)]).toEqual(['99%', '100%', '0%', '0%']);
  });

  it('fileName takes the last path part', () => {
    expect(fileName('/home/a/partita 1.mp4')).toBe('partita 1.mp4');
  });
});

describe('countOf', () => {
  it.each([
    [0, '0 intervalli'],
    [1, '1 intervallo'],
    [2, '2 intervalli'],
  ])('%s reads %s', (n, text) => {
    expect(countOf(n, 'intervallo', 'intervalli')).toBe(text);
  });
});
