(() => {
'use strict';
const api = window.__velmora;
if (!api) return;
const titled = (o) => (typeof o === 'string' ? { title: o } : o);
const has = (b, ...keys) => keys.every((k) => k in b);
const buttons = (b) => typeof b === 'string' ? b
  : Object(b) !== b ? undefined
  : has(b, 'ok', 'cancel') ? { OkCancelCustom: [b.ok, b.cancel] }
  : has(b, 'yes', 'no', 'cancel') ? { YesNoCancelCustom: [b.yes, b.no, b.cancel] }
  : 'ok' in b ? { OkCustom: b.ok } : undefined;
const show = (m, o) => api.invoke('plugin:dialog|message',
  { message: m, title: o?.title, kind: o?.kind, buttons: buttons(o?.buttons) });
const question = (yes, no, plain) => async (m, opts) => {
  const o = titled(opts), ok = o?.okLabel ?? yes;
  const set = o?.okLabel || o?.cancelLabel ? { ok, cancel: o.cancelLabel ?? no } : plain;
  return (await show(m, { title: o?.title, kind: o?.kind, buttons: set })) === ok;
};
const file = (name) => async (o = {}) => api.invoke('plugin:dialog|' + name, { options: Object.freeze(o) });
Object.defineProperty(api, 'dialog', { value: Object.freeze({
  ask: question('Yes', 'No', 'YesNo'),
  confirm: question('Ok', 'Cancel', 'OkCancel'),
  async message(m, opts) {
    const o = titled(opts);
    if (Object(o) === o && !o.buttons && o.okLabel) o.buttons = { ok: o.okLabel };
    return show(m, o);
  },
  open: file('open'),
  save: file('save'),
}) });
})();
