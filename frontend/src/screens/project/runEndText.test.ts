import { describe, expect, it } from 'vitest';
import { runEndText } from './runEndText';

describe('the message for a run that could not start names its cause in Italian', () => {
  it.each([
    ['a video that is not there any more', 'video', 'ffmpeg: /home/u/partita.mp4: No such file or directory', /partita\.mp4" non c'è più/],
    ['a video that does not read', 'video', 'Invalid data found when processing input', /partita\.mp4" non si può leggere/],
    ['a model that does not load', 'model', 'Load model from /x.onnx failed', /modello .* non si può caricare/],
    ['no provider for the model', 'provider', 'no execution provider can run the model', /nessun motore di calcolo/],
  ])('%s', (_, stage, reason, expected) => {
    const text = runEndText({ kind: 'startError', stage, reason: `${stage}: ${reason}` }, '/home/u/partita.mp4');
    expect(text).toMatch(expected);
    expect(text).toMatch(/^Impossibile avviare l'analisi: /);
  });

  it('says nothing for a run that finished or was stopped', () => {
    expect(runEndText({ kind: 'ended' }, null)).toBeNull();
    expect(runEndText({ kind: 'stopped' }, null)).toBeNull();
  });
});
