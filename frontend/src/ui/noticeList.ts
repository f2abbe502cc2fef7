// The notices on screen, each belonging to the screen it came from (the list,
// or one project): leaving a screen takes its notices away, and a notice that
// arrives for a screen the user has already left is not shown elsewhere.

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
  scope: string;
}

export const LIST_SCOPE = 'list';
export const projectScope = (projectId: string) => `project:${projectId}`;

const MAX_NOTICES = 4;

export class NoticeList {
  private items: Notice[] = [];
  private next = 1;
  private current = LIST_SCOPE;

  constructor(private readonly onChange: (items: readonly Notice[]) => void = () => {}) {}

  get scope(): string {
    return this.current;
  }

  get notices(): readonly Notice[] {
    return this.items;
  }

  /** The user is now on `scope`: the notices of every other screen go. */
  enter(scope: string): void {
    this.current = scope;
    this.set(this.items.filter((n) => n.scope === scope));
  }

  /** Shows a notice of `scope`; null when the user has left that screen. */
  push(notice: Omit<Notice, 'id'>): number | null {
    if (notice.scope !== this.current) return null;
    const id = this.next++;
    // The same message twice in a row replaces the older one.
    const rest = this.items.filter((n) => !(n.message === notice.message && n.detail === notice.detail));
    this.set([...rest, { ...notice, id }].slice(-MAX_NOTICES));
    return id;
  }

  dismiss(id: number): void {
    if (this.items.some((n) => n.id === id)) this.set(this.items.filter((n) => n.id !== id));
  }

  private set(items: Notice[]): void {
    this.items = items;
    this.onChange(items);
  }
}
