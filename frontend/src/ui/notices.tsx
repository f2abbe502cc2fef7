// Messages for the user: failures in plain Italian with the native text as a
// detail the user can open, and short confirmations. They stay until closed
// (errors) or for a few seconds (information), and go when the user leaves the
// screen they came from (see noticeList).
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useMemo, useState } from 'preact/hooks';
import { toUserError } from '../api';
import { NoticeList, type Notice, type NoticeAction } from './noticeList';

export type { NoticeAction } from './noticeList';

/** Notices of one screen. */
export interface Notices {
  /** Shows a failure; returns the notice's id (null when the screen was left). */
  error(error: unknown, fallback?: string, action?: NoticeAction): number | null;
  info(message: string): number | null;
}

interface NoticeApi {
  /** The notices of `scope` (the list, or one project; none: the screen shown). */
  of(scope?: string): Notices;
  /** The user moves to `scope`. */
  enter(scope: string): void;
}

const NoticeContext = createContext<NoticeApi | null>(null);

export function useNoticeApi(): NoticeApi {
  const api = useContext(NoticeContext);
  if (!api) throw new Error('useNotices outside NoticeProvider');
  return api;
}

/** The notices of `scope`, or of whichever screen is shown when one is posted. */
export function useNotices(scope?: string): Notices {
  const api = useNoticeApi();
  return useMemo(() => api.of(scope), [api, scope]);
}

const INFO_MS = 4000;

/** Failures and confirmations as notices of `scope` in `list`. */
export function scopedNotices(list: NoticeList, scopeOf?: string): Notices {
  return {
    error(error, fallback, action) {
      const scope = scopeOf ?? list.scope;
      const { message, detail } = toUserError(error, fallback);
      const notice: Omit<Notice, 'id'> = { kind: 'error', message, detail, scope };
      if (action) notice.action = action;
      return list.push(notice);
    },
    info(message) {
      const id = list.push({ kind: 'info', message, scope: scopeOf ?? list.scope });
      if (id !== null) setTimeout(() => list.dismiss(id), INFO_MS);
      return id;
    },
  };
}

export function NoticeProvider({ children }: { children: ComponentChildren }) {
  const [notices, setNotices] = useState<readonly Notice[]>([]);
  const list = useMemo(() => new NoticeList(setNotices), []);
  const api = useMemo<NoticeApi>(() => ({ of: (scope) => scopedNotices(list, scope), enter: (scope) => list.enter(scope) }), [list]);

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
                <button type="button" class="btn btn-small" onClick={() => { list.dismiss(n.id); n.action?.run(); }}>
                  {n.action.label}
                </button>
              ) : null}
              <button type="button" class="icon-btn" title="Chiudi" aria-label="Chiudi" onClick={() => list.dismiss(n.id)}>
                ×
              </button>
            </div>
          </div>
        ))}
      </div>
    </NoticeContext.Provider>
  );
}
