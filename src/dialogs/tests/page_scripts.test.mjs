// The dialog service's page scripts in a bare JavaScript context, with a
// recording stand-in for window.__velmora.invoke.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const initBytes = fs.readFileSync(path.join(here, '..', 'scripts', 'dialog_init.js'));
const apiBytes = fs.readFileSync(path.join(here, '..', 'scripts', 'dialog_api.js'));

// A page: the bridge's object (fixed members, open for additions) whose invoke
// records each call as the bridge would send it (JSON, undefined members
// dropped) and answers with `answer(cmd, args)`.
function page({ bridge = true, answer = () => null } = {}) {
  const calls = [];
  const window = {};
  window.window = window;
  if (bridge) {
    const api = {};
    Object.defineProperty(api, 'invoke', {
      enumerable: true,
      value: (cmd, args) => {
        const sent = JSON.parse(JSON.stringify(args === undefined ? {} : args));
        calls.push({ cmd, args: sent, raw: args });
        return Promise.resolve().then(() => answer(cmd, sent));
      },
    });
    Object.defineProperty(window, '__velmora', { value: api });
  }
  const context = vm.createContext(window);
  return {
    window,
    calls,
    run(bytes) {
      vm.runInContext(bytes.toString('utf8'), context);
    },
  };
}

test('the init script has its exact size and ends in CR LF', () => {
  assert.equal(initBytes.length, 355);
  assert.equal(initBytes.subarray(-2).toString('latin1'), '\r\n');
  assert.equal(apiBytes.length, 1376);
});

test('alert sends the text and returns at once without waiting', async () => {
  let release;
  const p = page({ answer: () => new Promise((resolve) => { release = resolve; }) });
  p.run(initBytes);
  assert.equal(p.window.alert('Ciao'), undefined);
  assert.equal(p.window.alert(42), undefined);
  await Promise.resolve();
  assert.deepEqual(p.calls.map((c) => [c.cmd, c.args]), [
    ['plugin:dialog|message', { message: 'Ciao' }],
    ['plugin:dialog|message', { message: '42' }],
  ]);
  assert.equal(typeof release, 'function');  // the dialog is still open
  release('Ok');
});

test('alert and confirm fail in the page for null or undefined, before anything is sent', async () => {
  const p = page({ answer: () => 'Ok' });
  p.run(initBytes);
  assert.throws(() => p.window.alert(null), { name: 'TypeError' });
  assert.throws(() => p.window.alert(undefined), { name: 'TypeError' });
  await assert.rejects(p.window.confirm(undefined), { name: 'TypeError' });
  await assert.rejects(p.window.confirm(null), { name: 'TypeError' });
  assert.equal(p.calls.length, 0);
});

test('confirm returns a promise that is true exactly for "Ok"', async () => {
  for (const [answer, expected] of [['Ok', true], ['Cancel', false], ['ok', false], ['Yes', false], ['', false]]) {
    const p = page({ answer: () => answer });
    p.run(initBytes);
    const result = p.window.confirm('Eliminare il progetto?');
    assert.equal(typeof result.then, 'function');
    assert.equal(await result, expected, answer);
    assert.deepEqual(p.calls.map((c) => [c.cmd, c.args]), [
      ['plugin:dialog|message', { message: 'Eliminare il progetto?', buttons: 'OkCancel' }],
    ]);
  }
  const failing = page({ answer: () => { throw 'nope'; } });
  failing.run(initBytes);
  await assert.rejects(failing.window.confirm('x'), (e) => e === 'nope');
});

test('the page API does nothing without the bridge object', () => {
  const p = page({ bridge: false });
  assert.doesNotThrow(() => p.run(apiBytes));
  assert.equal(p.window.__velmora, undefined);
});

test('the page API is a fixed, hidden member holding five asynchronous functions', () => {
  const p = page();
  p.run(apiBytes);
  const api = p.window.__velmora;
  const descriptor = Object.getOwnPropertyDescriptor(api, 'dialog');
  assert.equal(descriptor.enumerable, false);
  assert.equal(descriptor.writable, false);
  assert.equal(descriptor.configurable, false);
  assert.deepEqual(Object.keys(api), ['invoke']);
  assert.deepEqual(Object.keys(api.dialog).sort(), ['ask', 'confirm', 'message', 'open', 'save']);
  for (const name of ['ask', 'confirm', 'message', 'open', 'save']) {
    assert.equal(api.dialog[name].constructor.name, 'AsyncFunction', name);
  }
  assert.ok(Object.isFrozen(api.dialog));
});

test('button options become the command\'s button sets', async () => {
  const cases = [
    [undefined, undefined],
    [null, undefined],
    ['YesNo', 'YesNo'],
    [{ ok: 'A', cancel: 'B' }, { OkCancelCustom: ['A', 'B'] }],
    [{ ok: 'A', cancel: 'B', yes: 'Y', no: 'N' }, { OkCancelCustom: ['A', 'B'] }],
    [{ yes: 'Y', no: 'N', cancel: 'C' }, { YesNoCancelCustom: ['Y', 'N', 'C'] }],
    [{ ok: 'A' }, { OkCustom: 'A' }],
    [{ ok: 'A', no: 'N' }, { OkCustom: 'A' }],
    [{ ok: undefined, cancel: undefined }, { OkCancelCustom: [null, null] }],  // present counts, not the value
    [{ yes: 'Y', no: 'N' }, undefined],
    [{ other: 1 }, undefined],
    [7, undefined],
  ];
  for (const [buttons, expected] of cases) {
    const p = page({ answer: () => 'Ok' });
    p.run(apiBytes);
    await p.window.__velmora.dialog.message('m', { buttons, title: 'T', kind: 'warning' });
    const sent = p.calls[0].args;
    assert.deepEqual(sent.buttons, expected, JSON.stringify(buttons));
    assert.equal(sent.title, 'T');
    assert.equal(sent.kind, 'warning');
    assert.equal(sent.message, 'm');
  }
});

test('message: string options are the title; okLabel alone becomes the buttons on the caller\'s object', async () => {
  const p = page({ answer: () => 'Capito' });
  p.run(apiBytes);
  const dialog = p.window.__velmora.dialog;
  assert.equal(await dialog.message('Fatto', 'Esportazione'), 'Capito');
  assert.deepEqual(p.calls[0].args, { message: 'Fatto', title: 'Esportazione' });

  const options = { okLabel: 'Capito' };
  await dialog.message('Fatto', options);
  assert.deepEqual(JSON.parse(JSON.stringify(options.buttons)), { ok: 'Capito' });
  assert.deepEqual(p.calls[1].args, { message: 'Fatto', buttons: { OkCustom: 'Capito' } });

  await dialog.message('Solo');
  assert.deepEqual(p.calls[2].args, { message: 'Solo' });

  const kept = { okLabel: 'X', buttons: 'OkCancel' };
  await dialog.message('m', kept);
  assert.equal(kept.buttons, 'OkCancel');
  assert.equal(p.calls[3].args.buttons, 'OkCancel');
});

test('ask and confirm choose their buttons from the labels and compare the answer with the yes label', async () => {
  const cases = [
    // [function, options, answer, buttons sent, title sent, result]
    ['ask', undefined, 'Yes', 'YesNo', undefined, true],
    ['ask', undefined, 'No', 'YesNo', undefined, false],
    ['ask', 'Domanda', 'Yes', 'YesNo', 'Domanda', true],
    ['ask', { okLabel: 'Elimina' }, 'Elimina', { OkCancelCustom: ['Elimina', 'No'] }, undefined, true],
    ['ask', { okLabel: 'Elimina' }, 'No', { OkCancelCustom: ['Elimina', 'No'] }, undefined, false],
    ['ask', { cancelLabel: 'Tieni' }, 'Yes', { OkCancelCustom: ['Yes', 'Tieni'] }, undefined, true],
    ['ask', { okLabel: 'A', cancelLabel: 'B', title: 'T', kind: 'error' }, 'B', { OkCancelCustom: ['A', 'B'] }, 'T', false],
    ['confirm', undefined, 'Ok', 'OkCancel', undefined, true],
    ['confirm', undefined, 'Cancel', 'OkCancel', undefined, false],
    ['confirm', { okLabel: 'Sì' }, 'Sì', { OkCancelCustom: ['Sì', 'Cancel'] }, undefined, true],
    ['confirm', { cancelLabel: 'Annulla' }, 'Ok', { OkCancelCustom: ['Ok', 'Annulla'] }, undefined, true],
  ];
  for (const [name, options, answer, buttons, title, expected] of cases) {
    const p = page({ answer: () => answer });
    p.run(apiBytes);
    const result = await p.window.__velmora.dialog[name]('Sicuro?', options);
    const label = `${name} ${JSON.stringify(options)} -> ${answer}`;
    assert.equal(result, expected, label);
    assert.equal(p.calls[0].cmd, 'plugin:dialog|message', label);
    assert.deepEqual(p.calls[0].args.buttons, buttons, label);
    assert.equal(p.calls[0].args.title, title, label);
    assert.equal(p.calls[0].args.message, 'Sicuro?', label);
  }
});

test('open and save freeze their options and return the call\'s result', async () => {
  const p = page({ answer: (cmd) => (cmd === 'plugin:dialog|open' ? ['/v/a.mp4'] : '/v/out.mp4') });
  p.run(apiBytes);
  const dialog = p.window.__velmora.dialog;
  const options = { multiple: true, filters: [{ name: 'Video', extensions: ['mp4'] }] };
  assert.deepEqual(await dialog.open(options), ['/v/a.mp4']);
  assert.ok(Object.isFrozen(options));
  assert.equal(p.calls[0].cmd, 'plugin:dialog|open');
  assert.deepEqual(p.calls[0].args, { options });
  assert.equal(p.calls[0].raw.options, options);

  assert.equal(await dialog.save(), '/v/out.mp4');
  assert.deepEqual(p.calls[1], { cmd: 'plugin:dialog|save', args: { options: {} }, raw: p.calls[1].raw });
  await dialog.save('x');
  assert.deepEqual(p.calls[2].args, { options: 'x' });

  const failing = page({ answer: () => { throw 'path contains invalid UTF-8 characters'; } });
  failing.run(apiBytes);
  await assert.rejects(failing.window.__velmora.dialog.open({}),
    (e) => e === 'path contains invalid UTF-8 characters');
});

test('both scripts together, as the shell adds them to every page', async () => {
  const p = page({ answer: () => 'Ok' });
  p.run(initBytes);
  p.run(apiBytes);
  assert.equal(await p.window.confirm('a'), true);
  assert.equal(await p.window.__velmora.dialog.confirm('b'), true);
  assert.equal(p.calls.length, 2);
});
