// Messages for the user: failures in plain Italian with the native text as a
// detail the user can open, and short confirmations. They stay until closed
// (errors) or for a few seconds (information).
import { createContext, type ComponentChildren } from 'preact';
import { useCallback, useContext, useMemo, useRef, useState } from 'preact/hooks';
import { toUserError } from '../api';

export interface NoticeAction {
  label: string;
  run: () => void;
}

export interface Notice {
  id: number;
  kind: 'error' | 'info';
  message: string;
  detail?: string;
  action?: NoticeAction;
}

interface NoticeApi {
  /** Shows a failure; returns the notice's id. */
  error(error: unknown, fallback?: string, action?: NoticeAction): number;
  info(message: string): number;
  dismiss(id: number): void;
}

const NoticeContext = createContext<NoticeApi | null>(null);

export function useNotices(): NoticeApi {
  const api = useContext(NoticeContext);
  if (!api) throw new Error('useNotices outside NoticeProvider');
  return api;
}

const INFO_MS = 4000;
const MAX_NOTICES = 4;

export function NoticeProvider({ children }: { children: ComponentChildren }) {
  const [notices, setNotices] = useState<Notice[]>([]);
  const next = useRef(1);

  const dismiss = useCallback((id: number) => setNotices((list) => list.filter((n) => n.id !== id)), []);
  const push = useCallback((notice: Omit<Notice, 'id'>) => {
    const id = next.current++;
    setNotices((list) => {
      // The same message twice in a row replaces the older one.
      const rest = list.filter((n) => !(n.message === notice.message && n.detail === notice.detail));
      return [...rest, { ...notice, id }].slice(-MAX_NOTICES);
    });
    return id;
  }, []);

  const api = useMemo<NoticeApi>(
    () => ({
      error(error, fallback, action) {
        const { message, detail } = toUserError(error, fallback);
        const notice: Omit<Notice, 'id'> = { kind: 'error', message, detail };
        if (action) notice.action = action;
        return push(notice);
      },
      info(message) {
        const id = push({ kind: 'info', message });
        setTimeout(() => dismiss(id), INFO_MS);
        return id;
      },
      dismiss,
    }),
    [push, dismiss],
  );

  return (
    <NoticeContext.Provider value={api}>
      {children}
      <div class="notices" role="status" aria-live="polite">
        {notices.map((n) => (
          <div key={n.id} class={`notice notice-${n.kind}`}>
            <div class="notice-body">
              <p class="notice-message">{n.message}</p>
              {n.detail ? (
                <details class="notice-detail">
                  <summary>Dettagli</summary>
                  <code>{n.detail}</code>
                </details>
              ) : null}
            </div>
            <div class="notice-actions">
              {n.action ? (
                <button type="button" class="btn btn-small" onClick={() => { dismiss(n.id); n.action?.run(); }}>
                  {n.action.label}
                </button>
              ) : null}
              <button type="button" class="icon-btn" title="Chiudi" aria-label="Chiudi" onClick={() => dismiss(n.id)}>
                ×
              </button>
            </div>
          </div>
        ))}
      </div>
    </NoticeContext.Provider>
  );
}
