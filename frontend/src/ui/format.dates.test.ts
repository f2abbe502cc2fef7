import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatDate, STATUS, statusLabel } from './format';

describe('formatDate', () => {
  beforeEach(() => {
    vi.stubEnv('TZ', 'Europe/Rome');
  });
  afterEach(() => {
    vi.unstubAllEnvs();
  });

  it.each([
    ['a winter time (UTC+1)', '2026-12-17 13:05:09', '17/12/26, 14:05'],
    ['a summer time (UTC+2)', '2026-07-01 22:30:00', '02/07/26, 00:30'],
  ])('reads SQLite UTC as local time: %s', (_, text, shown) => {
    expect(formatDate(text)).toBe(shown);
  });

  it('shows a text that is no date as it is', () => {
    expect(formatDate('ieri')).toBe('ieri');
  });
});

describe('statusLabel', () => {
  it('names every state the page writes in Italian', () => {
    for (const status of Object.values(STATUS)) expect(statusLabel(status)).not.toBe(status);
  });

  it('shows a state it does not know as it is', () => {
    expect(statusLabel('queued')).toBe('queued');
  });
});
