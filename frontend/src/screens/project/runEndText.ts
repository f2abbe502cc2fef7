// What the page tells the user when a run ends without finishing: plain
// Italian, with the cause where the native text gives one.
import type { RunClosing } from '../../logic/runMessages';
import { fileName } from '../../ui/format';

const MISSING = /No such file or directory|does not exist|not found/i;

/** The message for a run that ended in an error or was cut off; null for a finished or stopped run. */
export function runEndText(closing: RunClosing, videoPath: string | null): string | null {
  const video = videoPath ? `"${fileName(videoPath)}"` : 'del progetto';
  switch (closing.kind) {
    case 'ended':
    case 'stopped':
      return null;
    case 'interrupted':
      return 'L\'analisi si è interrotta.';
    case 'error':
      return 'L\'analisi non è riuscita.';
    case 'startError':
      switch (closing.stage) {
        case 'video':
          return MISSING.test(closing.reason)
            ? `Impossibile avviare l'analisi: il file del video ${video} non c'è più. Potrebbe essere stato spostato o eliminato: sceglilo di nuovo.`
            : `Impossibile avviare l'analisi: il video ${video} non si può leggere.`;
        case 'model':
          return 'Impossibile avviare l\'analisi: il modello di rilevamento della palla non si può caricare. Reinstallare Velmora può risolvere.';
        case 'provider':
          return 'Impossibile avviare l\'analisi: nessun motore di calcolo di questo computer può eseguire il modello di rilevamento.';
        default:
          return 'Impossibile avviare l\'analisi.';
      }
  }
}
