import { useEffect, useRef, useState } from 'preact/hooks';
import { appVersion, closeWindow, isMaximized, minimizeWindow, startDragging, toggleMaximizeWindow } from '../api';
import { useNotices } from '../ui/notices';

// A drag region; a double click toggles maximise; the window's own buttons.
export function TitleBar() {
  const notices = useNotices();
  const [version, setVersion] = useState('');
  const [maximized, setMaximized] = useState(false);
  const pressed = useRef(false);

  useEffect(() => {
    appVersion().then((v) => setVersion(`v${v}`)).catch(() => {});
    const onResize = () => { isMaximized().then(setMaximized).catch(() => {}); };
    const onUp = () => { pressed.current = false; };
    window.addEventListener('resize', onResize);
    window.addEventListener('mouseup', onUp);
    return () => {
      window.removeEventListener('resize', onResize);
      window.removeEventListener('mouseup', onUp);
    };
  }, []);

  const onDown = (e: MouseEvent) => {
    const onButton = (e.target as Element).closest('button') !== null;
    pressed.current = e.button === 0 && !onButton && e.detail === 1;
  };
  const onMove = () => {
    if (!pressed.current) return;
    pressed.current = false;
    startDragging().catch(() => {});
  };
  const onDouble = (e: MouseEvent) => {
    if ((e.target as Element).closest('button')) return;
    toggleMaximizeWindow().catch((error) => notices.error(error));
  };
  const maxLabel = maximized ? 'Ripristina' : 'Ingrandisci';

  return (
    <header class="titlebar" id="titlebar" onMouseDown={onDown} onMouseMove={onMove} onDblClick={onDouble}>
      <div class="brand">
        <span class="brand-name">Velmora</span>
        <span class="brand-version" id="app-version">{version}</span>
      </div>
      <div class="window-controls">
        <button type="button" class="control" id="btn-minimize" title="Riduci a icona" aria-label="Riduci a icona"
          onClick={() => { minimizeWindow().catch((error) => notices.error(error)); }}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 5.5h8" /></svg>
        </button>
        <button type="button" class="control" id="btn-maximize" title={maxLabel} aria-label={maxLabel}
          onClick={() => { toggleMaximizeWindow().catch((error) => notices.error(error)); }}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><rect x="1.5" y="1.5" width="7" height="7" /></svg>
        </button>
        <button type="button" class="control control-close" id="btn-close" title="Chiudi" aria-label="Chiudi"
          onClick={() => { closeWindow().catch((error) => notices.error(error)); }}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1.5 1.5l7 7M8.5 1.5l-7 7" /></svg>
        </button>
      </div>
    </header>
  );
}
