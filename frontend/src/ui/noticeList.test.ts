import { describe, expect, it } from 'vitest';
import { LIST_SCOPE, NoticeList, projectScope } from './noticeList';

const error = (message: string, scope: string) => ({ kind: 'error' as const, message, scope });

describe('notices belong to the screen they came from', () => {
  it('a project\'s notice goes when the user opens another project or the list', () => {
    const list = new NoticeList();
    list.enter(projectScope('a'));
    list.push(error('Impossibile riprodurre il video', projectScope('a')));
    expect(list.notices).toHaveLength(1);
    list.enter(projectScope('b'));
    expect(list.notices).toEqual([]);
    list.push(error('b failed', projectScope('b')));
    list.enter(LIST_SCOPE);
    expect(list.notices).toEqual([]);
  });

  it('a notice that arrives for a screen already left is not shown on the new one', () => {
    const list = new NoticeList();
    list.enter(projectScope('a'));
    list.enter(projectScope('b'));
    expect(list.push(error('late failure of a', projectScope('a')))).toBeNull();
    expect(list.notices).toEqual([]);
  });

  it('keeps the newest few and replaces a repeated message', () => {
    const seen: number[] = [];
    const list = new NoticeList((items) => seen.push(items.length));
    for (const m of ['1', '2', '3', '4', '5']) list.push(error(m, LIST_SCOPE));
    list.push(error('5', LIST_SCOPE));
    expect(list.notices.map((n) => n.message)).toEqual(['2', '3', '4', '5']);
    const id = list.notices[0]!.id;
    list.dismiss(id);
    expect(list.notices.map((n) => n.message)).toEqual(['3', '4', '5']);
    expect(seen.length).toBeGreaterThan(0);
  });
});
