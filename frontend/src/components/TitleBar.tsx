import { useEffect, useRef, useState } from 'preact/hooks';

// Until the typed command module lands, the title bar talks to the bridge directly.
type Bridge = { invoke(cmd: string, args?: unknown): Promise<unknown> };
function call(cmd: string): Promise<unknown> {
  const bridge = (window as unknown as { __velmora?: Bridge }).__velmora;
  return bridge ? bridge.invoke(cmd, {}) : Promise.reject(new Error('bridge missing'));
}

// A drag region; a double click toggles maximise; the window's own buttons.
export function TitleBar() {
  const [version, setVersion] = useState('');
  const [maximized, setMaximized] = useState(false);
  const pressed = useRef(false);

  useEffect(() => {
    call('plugin:app|version').then((v) => setVersion(`v${String(v)}`)).catch(() => {});
    const onResize = () => {
      call('plugin:window|is_maximized').then((m) => setMaximized(m === true)).catch(() => {});
    };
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
    call('plugin:window|start_dragging').catch(() => {});
  };
  const onDouble = (e: MouseEvent) => {
    if ((e.target as Element).closest('button')) return;
    call('toggle_maximize_window').catch(() => {});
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
          onClick={() => { call('minimize_window').catch(() => {}); }}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1 5.5h8" /></svg>
        </button>
        <button type="button" class="control" id="btn-maximize" title={maxLabel} aria-label={maxLabel}
          onClick={() => { call('toggle_maximize_window').catch(() => {}); }}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><rect x="1.5" y="1.5" width="7" height="7" /></svg>
        </button>
        <button type="button" class="control control-close" id="btn-close" title="Chiudi" aria-label="Chiudi"
          onClick={() => { call('close_window').catch(() => {}); }}>
          <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M1.5 1.5l7 7M8.5 1.5l-7 7" /></svg>
        </button>
      </div>
    </header>
  );
}
