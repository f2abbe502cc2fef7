// The edits the user makes on the intervals, each at the playhead's time or
// on the chosen interval; a refused edit says why.
import {
  addInterval,
  deleteInterval,
  mergeIntervals,
  moveEdge,
  setAllSelected,
  setSelected,
  splitAt,
} from '../../logic/intervals';
import type { ProjectStore } from './projectStore';

/** Length of an interval added with "Aggiungi" when the free time allows it (seconds). */
export const ADD_SEC = 5;

export function intervalEdits(store: ProjectStore, info: (message: string) => void) {
  const now = () => store.state;
  const duration = () => now().video?.duration ?? null;
  // The chosen interval's start or end moves to the playhead.
  const edgeHere = (which: 'start' | 'end', time: number, refused: string) => {
    const { intervals, current } = now();
    if (current === null) return;
    const r = moveEdge(intervals, current, which, time, duration());
    if (r) store.applyEdit(r.intervals, r.index);
    else info(refused);
  };
  return {
    startHere: (time: number) => edgeHere('start', time, 'L\'inizio deve restare prima della fine.'),
    endHere: (time: number) => edgeHere('end', time, 'La fine deve restare dopo l\'inizio.'),
    edge(index: number, which: 'start' | 'end', time: number) {
      const r = moveEdge(now().intervals, index, which, time, duration());
      if (r) store.applyEdit(r.intervals, r.index);
    },
    split(time: number) {
      const r = splitAt(now().intervals, time);
      if (r) store.applyEdit(r.intervals, r.index);
      else info('Porta il cursore dentro un intervallo per dividerlo.');
    },
    merge() {
      const { intervals, current } = now();
      if (current === null) return;
      const r = mergeIntervals(intervals, [current, current + 1]);
      if (r) store.applyEdit(r.intervals, r.index);
    },
    remove(index: number | null = now().current) {
      const { intervals } = now();
      if (index === null || index >= intervals.length) return;
      store.applyEdit(deleteInterval(intervals, index), Math.min(index, intervals.length - 2));
    },
    add(time: number) {
      const r = addInterval(now().intervals, time, ADD_SEC, duration());
      if (r) store.applyEdit(r.intervals, r.index);
      else info('Non c\'è tempo libero al cursore per un nuovo intervallo: porta il cursore fuori dagli intervalli.');
    },
    toggle(index: number, selected: boolean) {
      store.applyEdit(setSelected(now().intervals, index, selected), now().current);
    },
    all(selected: boolean) {
      store.applyEdit(setAllSelected(now().intervals, selected), now().current);
    },
  };
}

export type IntervalEdits = ReturnType<typeof intervalEdits>;
