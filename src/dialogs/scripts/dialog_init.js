(() => {
  'use strict';
  const invoke = async (cmd, args = {}, opts) => window.__velmora.invoke(cmd, args, opts);
  window.alert = (text) => { invoke('plugin:dialog|message', { message: text.toString() }) };
  window.confirm = async (text) =>
    await invoke('plugin:dialog|message', { message: text.toString(), buttons: 'OkCancel' }) === 'Ok';
})();
