// For unit tests: a bridge shaped like the shell's, installed as
// window.__velmora, that records every call and answers from a script.
import { afterEach, beforeEach, vi } from 'vitest';
import type { VelmoraBridge } from '../wire';

export class FakeBridge {
  calls: { cmd: string; args: unknown }[] = [];
  answer: (cmd: string, args: unknown) => Promise<unknown> = () => Promise.resolve(null);
  listeners = new Map<string, Set<(event: { event: string; payload: unknown }) => void>>();
  channels: { onmessage: (message: unknown) => void }[] = [];
  dialogCalls: unknown[][] = [];
  /** What the confirmation dialog answers. */
  confirmAnswer = true;

  readonly api: VelmoraBridge;

  constructor() {
    const channels = this.channels;
    this.api = {
      invoke: (cmd, args) => {
        this.calls.push({ cmd, args });
        return this.answer(cmd, args);
      },
      listen: (event, callback) => {
        const set = this.listeners.get(event) ?? new Set();
        set.add(callback as never);
        this.listeners.set(event, set);
        return () => set.delete(callback as never);
      },
      Channel: class {
        onmessage: (message: unknown) => void;
        constructor(onmessage?: (message: unknown) => void) {
          this.onmessage = onmessage ?? (() => {});
          channels.push(this);
        }
      },
      videoSrc: (path) => `http://127.0.0.1:4000/token/${encodeURIComponent(path)}`,
      dialog: {
        open: (options) => (this.dialogCalls.push(['open', options]), Promise.resolve('/v/clip.mp4')),
        save: (options) => (this.dialogCalls.push(['save', options]), Promise.resolve(null)),
        confirm: (message, options) => (this.dialogCalls.push(['confirm', message, options]), Promise.resolve(this.confirmAnswer)),
        message: (message, options) => (this.dialogCalls.push(['message', message, options]), Promise.resolve('Ok')),
      },
    };
  }

  emit(event: string, payload: unknown) {
    for (const listener of this.listeners.get(event) ?? []) listener({ event, payload });
  }
}

/** Each test of the file gets a new FakeBridge as window.__velmora; returns the current one. */
export function installFakeBridge(): () => FakeBridge {
  let bridge = new FakeBridge();
  beforeEach(() => {
    bridge = new FakeBridge();
    vi.stubGlobal('window', { __velmora: bridge.api });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });
  return () => bridge;
}
