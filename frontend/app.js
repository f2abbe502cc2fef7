'use strict';

(function () {
  const bridge = window.__velmora;
  const toast = document.getElementById('toast');
  let toastTimer = 0;

  function showError(text) {
    toast.textContent = String(text);
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { toast.hidden = true; }, 5000);
  }

  function call(command, args) {
    if (!bridge) return Promise.reject('Collegamento con l\'applicazione non disponibile');
    return bridge.invoke(command, args);
  }

  // Title bar: a drag region; a double click toggles maximise.
  const titlebar = document.getElementById('titlebar');
  let pressed = false;
  titlebar.addEventListener('mousedown', (event) => {
    pressed = event.button === 0 && !event.target.closest('button') && event.detail === 1;
  });
  titlebar.addEventListener('mousemove', () => {
    if (!pressed) return;
    pressed = false;
    call('plugin:window|start_dragging').catch(() => {});
  });
  window.addEventListener('mouseup', () => { pressed = false; });
  titlebar.addEventListener('dblclick', (event) => {
    if (event.target.closest('button')) return;
    call('toggle_maximize_window').catch(showError);
  });

  document.getElementById('btn-minimize').addEventListener('click', () => {
    call('minimize_window').catch(showError);
  });
  const maximizeButton = document.getElementById('btn-maximize');
  maximizeButton.addEventListener('click', () => {
    call('toggle_maximize_window').catch(showError);
  });
  // The middle button maximises or restores: its label follows the window.
  window.addEventListener('resize', () => {
    call('plugin:window|is_maximized').then((maximized) => {
      const label = maximized ? 'Ripristina' : 'Ingrandisci';
      maximizeButton.title = label;
      maximizeButton.setAttribute('aria-label', label);
    }).catch(() => {});
  });
  document.getElementById('btn-close').addEventListener('click', () => {
    call('close_window').catch(showError);
  });

  call('plugin:app|version').then((version) => {
    document.getElementById('app-version').textContent = 'v' + version;
  }).catch(() => {});
})();
