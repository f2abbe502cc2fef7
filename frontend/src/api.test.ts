import { beforeEach, describe, expect, it, vi } from 'vitest';

import * as api from './api';
import type { RunEvent, RunRequest } from './api';
import { FakeBridge, installFakeBridge } from './testing/fakeBridge';

const current = installFakeBridge();
let bridge: FakeBridge;
beforeEach(() => {
  bridge = current();
});

const ID = 'c1d2';

describe('commands reach the native side under their names and keys', () => {
  const interval = '[{"start":1,"end":2,"selected":true}]';
  it.each([
    { call: () => api.getProjects(), cmd: 'get_projects', args: {} },
    { call: () => api.getProject({ projectId: ID }), cmd: 'get_project', args: { id: ID } },
    { call: () => api.createProject({ name: 'Finale' }), cmd: 'create_project', args: { name: 'Finale' } },
    { call: () => api.updateProjectName({ projectId: ID, name: 'N' }), cmd: 'update_project_name', args: { id: ID, name: 'N' } },
    {
      call: () => api.updateProjectStatus({ projectId: ID, status: 'analyzing', progress: 0.5 }),
      cmd: 'update_project_status',
      args: { id: ID, status: 'analyzing', progress: 0.5 },
    },
    { call: () => api.updateProjectResults({ projectId: ID, resultsJson: '{}' }), cmd: 'update_project_results', args: { id: ID, resultsJson: '{}' } },
    {
      call: () => api.updateProjectVideoPath({ projectId: ID, videoPath: '/v/a.mp4' }),
      cmd: 'update_project_video_path',
      args: { id: ID, videoPath: '/v/a.mp4' },
    },
    { call: () => api.deleteProject({ projectId: ID }), cmd: 'delete_project', args: { id: ID } },
    { call: () => api.resetProjectAnalysis({ projectId: ID }), cmd: 'reset_project_analysis', args: { projectId: ID } },
    { call: () => api.importVideo({ projectId: ID, path: '/v/a.mp4' }), cmd: 'import_video', args: { projectId: ID, path: '/v/a.mp4' } },
    { call: () => api.getThumbnail({ projectId: ID }), cmd: 'get_thumbnail', args: { projectId: ID } },
    { call: () => api.saveThumbnail({ projectId: ID, thumbnailB64: 'QQ==' }), cmd: 'save_thumbnail', args: { projectId: ID, thumbnailB64: 'QQ==' } },
    { call: () => api.getPreview({ projectId: ID }), cmd: 'get_preview', args: { projectId: ID } },
    { call: () => api.savePreview({ projectId: ID, previewB64: 'QQ==' }), cmd: 'save_preview', args: { projectId: ID, previewB64: 'QQ==' } },
    { call: () => api.getLogs({ projectId: ID }), cmd: 'get_logs', args: { projectId: ID } },
    { call: () => api.saveLogs({ projectId: ID, logsJson: '[]' }), cmd: 'save_logs', args: { projectId: ID, logsJson: '[]' } },
    { call: () => api.getTiming({ projectId: ID }), cmd: 'get_timing', args: { projectId: ID } },
    { call: () => api.saveTiming({ projectId: ID, elapsedSecs: 12 }), cmd: 'save_timing', args: { projectId: ID, elapsedSecs: 12 } },
    { call: () => api.getFrameResults({ projectId: ID }), cmd: 'get_frame_results', args: { projectId: ID } },
    { call: () => api.getLastFrameIndex({ projectId: ID }), cmd: 'get_last_frame_index', args: { projectId: ID } },
    {
      call: () => api.saveFrameResults({ projectId: ID, rows: [{ frameIndex: 7, timestamp: 0.7, hasBall: false, conf: null, posX: null, posY: null }] }),
      cmd: 'save_frame_results',
      args: { projectId: ID, rows: [{ frameIndex: 7, timestamp: 0.7, hasBall: false, conf: null, posX: null, posY: null }] },
    },
    { call: () => api.getEditData({ projectId: ID }), cmd: 'get_edit_data', args: { projectId: ID } },
    { call: () => api.initEditSource({ projectId: ID, intervalsJson: interval }), cmd: 'init_edit_source', args: { projectId: ID, intervalsJson: interval } },
    { call: () => api.saveEditIntervals({ projectId: ID, intervalsJson: interval }), cmd: 'save_edit_intervals', args: { projectId: ID, intervalsJson: interval } },
    { call: () => api.getPoi({ projectId: ID }), cmd: 'get_poi', args: { id: ID } },
    {
      call: () => api.savePoi({ projectId: ID, x: 10, y: 20, width: 300, height: 200 }),
      cmd: 'save_poi',
      args: { id: ID, x: 10, y: 20, width: 300, height: 200 },
    },
    { call: () => api.analysisEngineInfo(), cmd: 'analysis_engine_info', args: {} },
    { call: () => api.analysisEngineSelectionGet(), cmd: 'analysis_engine_selection_get', args: {} },
    { call: () => api.analysisEngineSelectionSet({ record: { mode: 'native' } }), cmd: 'analysis_engine_selection_set', args: { record: { mode: 'native' } } },
    { call: () => api.analysisBenchmark(), cmd: 'analysis_benchmark', args: {} },
    { call: () => api.analysisPrepare(), cmd: 'analysis_prepare', args: {} },
    { call: () => api.analysisStop({ runId: 3 }), cmd: 'analysis_stop', args: { runId: 3 } },
    { call: () => api.analysisRecover({ projectId: ID }), cmd: 'analysis_recover', args: { projectId: ID } },
    { call: () => api.analysisJournalClear({ projectId: ID }), cmd: 'analysis_journal_clear', args: { projectId: ID } },
    {
      call: () => api.exportTrimmedVideo({ projectId: ID, outputPath: '/v/out.mp4', selectedIndices: null }),
      cmd: 'export_trimmed_video',
      args: { projectId: ID, outputPath: '/v/out.mp4', selectedIndices: null },
    },
    {
      call: () => api.exportTrimmedVideo({ projectId: ID, outputPath: '/v/out.mp4', selectedIndices: [2, 0] }),
      cmd: 'export_trimmed_video',
      args: { projectId: ID, outputPath: '/v/out.mp4', selectedIndices: [2, 0] },
    },
    { call: () => api.closeWindow(), cmd: 'close_window', args: {} },
    { call: () => api.minimizeWindow(), cmd: 'minimize_window', args: {} },
    { call: () => api.toggleMaximizeWindow(), cmd: 'toggle_maximize_window', args: {} },
    { call: () => api.startDragging(), cmd: 'plugin:window|start_dragging', args: {} },
    { call: () => api.isMaximized(), cmd: 'plugin:window|is_maximized', args: {} },
    { call: () => api.appVersion(), cmd: 'plugin:app|version', args: {} },
    { call: () => api.revealInFolder({ path: '/v/out.mp4' }), cmd: 'reveal_in_folder', args: { path: '/v/out.mp4' } },
    { call: () => api.notifyIfUnfocused({ title: 'T', body: 'B' }), cmd: 'notify_if_unfocused', args: { title: 'T', body: 'B' } },
    { call: () => api.setLandscapeLock({ locked: true }), cmd: 'set_landscape_lock', args: { locked: true } },
    { call: () => api.hapticTick(), cmd: 'haptic_tick', args: {} },
    { call: () => api.hapticPrepare(), cmd: 'haptic_prepare', args: {} },
  ])('$cmd $args', async ({ call, cmd, args }) => {
    await call();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it('resolves with the native value', async () => {
    bridge.answer = () => Promise.resolve([{ id: ID, name: 'Finale' }]);
    await expect(api.getProjects()).resolves.toEqual([{ id: ID, name: 'Finale' }]);
  });

  it('sends no batch of frame results when there is none', async () => {
    await expect(api.saveFrameResults({ projectId: ID, rows: [] })).resolves.toBeNull();
    expect(bridge.calls).toEqual([]);
  });
});

describe('analysisStart', () => {
  const request = { videoPath: '/v/a.mp4' } as RunRequest;

  it('passes a channel of its own and hands its messages, read, to the caller', async () => {
    bridge.answer = () => Promise.resolve(1);
    const events: RunEvent[] = [];
    await expect(api.analysisStart(request, (e) => events.push(e))).resolves.toBe(1);
    expect(bridge.channels).toHaveLength(1);
    expect(bridge.calls).toEqual([{ cmd: 'analysis_start', args: { request, onEvent: bridge.channels[0] } }]);
    const channel = bridge.channels[0]!;
    channel.onmessage({ type: 'log', lines: ['[ENGINE] ready'] });
    channel.onmessage({ type: 'progress' });
    channel.onmessage('{"type":"ended"}');
    expect(events).toEqual([{ type: 'log', lines: ['[ENGINE] ready'] }, { type: 'ended' }]);
  });

  it('reports a run that could not start in Italian, with the native text', async () => {
    bridge.answer = () => Promise.reject('FFmpeg is missing: ffmpeg not found at /opt/v/ffmpeg. The installation is incomplete: reinstall the app.');
    const error = await api.analysisStart(request, () => {}).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(api.CommandError);
    expect((error as api.CommandError).message).toBe("L'installazione è incompleta: reinstalla Velmora.");
    expect((error as api.CommandError).detail).toMatch(/^FFmpeg is missing/);
  });
});

describe('errors', () => {
  it.each([
    {
      name: 'a command failure gets the message of what the user was doing',
      call: () => api.createProject({ name: 'x' }),
      native: 'Failed to create project folder: Read-only file system',
      message: 'Impossibile creare il progetto.',
    },
    {
      name: 'a lost export file',
      call: () => api.revealInFolder({ path: '/v/gone.mp4' }),
      native: 'file not found',
      message: 'Il file non esiste più: potrebbe essere stato spostato o eliminato.',
    },
    {
      name: 'a project deleted meanwhile',
      call: () => api.saveEditIntervals({ projectId: ID, intervalsJson: '[]' }),
      native: 'Failed to save edit intervals: FOREIGN KEY constraint failed',
      message: 'Il progetto non esiste più.',
    },
    {
      name: 'an export without intervals',
      call: () => api.exportTrimmedVideo({ projectId: ID, outputPath: '/v/o.mp4', selectedIndices: [] }),
      native: 'Selected intervals resolved to zero segments; nothing to export.',
      message: 'Nessun intervallo da esportare: seleziona almeno un intervallo.',
    },
    {
      name: 'an export into a folder that cannot be written names the folder and the reason',
      call: () => api.exportTrimmedVideo({ projectId: ID, outputPath: '/proc/x/o.mp4', selectedIndices: null }),
      native: 'Cannot write into the output folder `/proc/x`: No such file or directory (os error 2)',
      message: 'Impossibile scrivere nella cartella "/proc/x" (la cartella non esiste e non si può creare): ' +
        "scegli un'altra cartella per il video esportato.",
    },
    {
      name: 'an export into a folder refused by the system',
      call: () => api.exportTrimmedVideo({ projectId: ID, outputPath: '/srv/ro/o.mp4', selectedIndices: null }),
      native: 'Cannot write into the output folder `/srv/ro`: Permission denied (os error 13)',
      message: 'Impossibile scrivere nella cartella "/srv/ro" (permesso negato): scegli un\'altra cartella per il video esportato.',
    },
    {
      name: 'a command this build does not know',
      call: () => api.hapticTick(),
      native: 'Command haptic_tick not found',
      message: "Questa funzione non è disponibile in questa versione dell'applicazione.",
    },
    {
      name: 'a file refused by the system',
      call: () => api.saveLogs({ projectId: ID, logsJson: '[]' }),
      native: 'Failed to save logs: Permission denied (os error 13)',
      message: 'Permesso negato: controlla i permessi della cartella o del file.',
    },
  ])('$name', async ({ call, native, message }) => {
    bridge.answer = () => Promise.reject(native);
    const error = await call().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(api.CommandError);
    expect(api.toUserError(error)).toEqual({ message, detail: native });
  });

  it('fails every call plainly when the page has no bridge', async () => {
    vi.stubGlobal('window', {});
    const error = await api.getProjects().catch((e: unknown) => e);
    expect(api.toUserError(error)).toEqual({
      message: "Collegamento con l'applicazione non disponibile.",
      detail: 'the native bridge is not available',
    });
    expect(() => api.videoSrc('/v/a.mp4')).toThrow(api.CommandError);
    expect(api.listenExportProgress(() => {})).toBeTypeOf('function');
  });

  it('describes any other failure with the fallback text', () => {
    expect(api.toUserError(new TypeError('x is undefined'))).toEqual({
      message: 'Si è verificato un errore imprevisto.',
      detail: 'x is undefined',
    });
    expect(api.toUserError({ code: 5 }, 'Errore.')).toEqual({ message: 'Errore.', detail: '{"code":5}' });
  });
});

describe('events', () => {
  it.each([
    { name: 'export progress', listen: api.listenExportProgress, event: 'export-progress', payload: { stage: 'extract', current: 1, total: 5, percent: 0.18 } },
    { name: 'engine test progress', listen: api.listenEngineTestProgress, event: 'engine-test-progress', payload: { done: 7, total: 8 } },
  ])('delivers $name until the listener stops', ({ listen, event, payload }) => {
    const received: unknown[] = [];
    const stop = (listen as (cb: (p: unknown) => void) => () => void)((p) => received.push(p));
    bridge.emit(event, payload);
    stop();
    bridge.emit(event, payload);
    expect(received).toEqual([payload]);
  });
});

describe('video and dialogs', () => {
  it('gives the local-video address of a path', () => {
    expect(api.videoSrc('/v/a b.mp4')).toBe('http://127.0.0.1:4000/token/%2Fv%2Fa%20b.mp4');
  });

  it('passes dialog options and answers through', async () => {
    const filters = [{ name: 'Video', extensions: ['mp4', 'mov'] }];
    await expect(api.openDialog({ title: 'Scegli il video', filters })).resolves.toBe('/v/clip.mp4');
    await expect(api.saveDialog({ defaultPath: 'rally.mp4' })).resolves.toBeNull();
    await expect(api.confirmDialog('Eliminare?', { kind: 'warning', okLabel: 'Elimina' })).resolves.toBe(true);
    await expect(api.messageDialog('Fatto')).resolves.toBe('Ok');
    expect(bridge.dialogCalls).toEqual([
      ['open', { title: 'Scegli il video', filters }],
      ['save', { defaultPath: 'rally.mp4' }],
      ['confirm', 'Eliminare?', { kind: 'warning', okLabel: 'Elimina' }],
      ['message', 'Fatto', {}],
    ]);
  });

  it('reports a dialog that cannot be shown', async () => {
    bridge.api.dialog!.save = () => Promise.reject('invalid args `options` for command `save`: invalid type');
    const error = await api.saveDialog({}).catch((e: unknown) => e);
    expect(api.toUserError(error)).toEqual({
      message: 'Impossibile aprire la finestra di salvataggio.',
      detail: 'invalid args `options` for command `save`: invalid type',
    });
  });
});
