'use strict';
// Runs the case named by the page and reports its findings through "report".
(function () {
  const v = window.__velmora;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const settle = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ err: error }));

  const cases = {
    async invoke() {
      const out = {};
      out.echo = await settle(v.invoke('echo', { a: 1, s: 'x' }));
      out.fail = await settle(v.invoke('fail'));
      out.thrown = await settle(v.invoke('throw'));
      out.thrownTaken = await settle(v.invoke('throw_taken'));
      out.thrownAnswered = await settle(v.invoke('throw_answered'));
      out.pluginThrown = await settle(v.invoke('plugin:thrower|x'));
      out.unknown = await settle(v.invoke('no_such'));
      out.pluginUnknown = await settle(v.invoke('plugin:nope|x'));
      out.drop = await settle(v.invoke('drop'));
      out.dropFalse = await settle(v.invoke('drop_false'));
      out.twice = await settle(v.invoke('twice'));
      out.version = await settle(v.invoke('plugin:app|version'));
      const many = await Promise.all(Array.from({ length: 200 }, (_, i) => v.invoke('later', { n: i })));
      out.laterAll = many.every((value, i) => value === i);
      out.badChannel = await settle(v.invoke('stream', { onEvent: 'nope', count: 1 }));
      return out;
    },
    async channel() {
      const got = [];
      let finish;
      const done = new Promise((resolve) => { finish = resolve; });
      const channel = new v.Channel((message) => { got.push(message); if (message.last) finish(); });
      const reference = JSON.stringify(channel);
      const answer = await settle(v.invoke('stream', { onEvent: channel, count: 2000 }));
      await Promise.race([done, sleep(15000)]);
      return { reference, answer, count: got.length, ordered: got.every((m, i) => m.i === i) };
    },
    async reload() {
      const run = await v.invoke('which_run');
      if (run === 1) {
        let gotFirst;
        const first = new Promise((resolve) => { gotFirst = resolve; });
        const channel = new v.Channel(() => gotFirst());
        await v.invoke('hold', { onEvent: channel });
        await Promise.race([first, sleep(5000)]);
        location.reload();
        return undefined;  // the second run reports
      }
      const received = [];
      const channel = new v.Channel((message) => received.push(message));
      await v.invoke('hold', { onEvent: channel });
      const sentOld = await v.invoke('send_old');
      await sleep(300);
      return { sentOld, received };
    },
    async events() {
      const ticks = [];
      const others = [];
      let finish;
      const done = new Promise((resolve) => { finish = resolve; });
      v.listen('tick', (event) => { ticks.push(event.payload); if (event.payload.last) finish(); });
      const unlisten = v.listen('other', (event) => others.push(event));
      unlisten();
      await v.invoke('emit_ticks', { count: 500 });
      await Promise.race([done, sleep(15000)]);
      return { count: ticks.length, ordered: ticks.every((p, i) => p.i === i), others: others.length };
    },
    async close() {
      await v.invoke('close_me');
      return undefined;  // the test ends the run
    },
    async version() {
      return { version: await v.invoke('plugin:app|version') };
    },
    async inline() {
      // Both the inline script of the page and an inline event handler.
      document.getElementById('inline-handler').click();
      return { script: window.__inlineScriptRan === true, handler: window.__inlineHandlerRan === true };
    },
    async foreign() {
      await v.invoke('go_foreign');
      return undefined;  // the foreign page ends the run
    },
    async assets() {
      const fetchInfo = async (path) => {
        const response = await fetch(path);
        const text = await response.text();
        return {
          status: response.status,
          type: response.headers.get('content-type'),
          csp: response.headers.get('content-security-policy'),
          body: text.slice(0, 200),
        };
      };
      const out = {};
      for (const path of ['/', '/assets', '/sub', '/sub/', '/no/such/file', '/harness.js']) {
        out[path] = await settle(fetchInfo(path));
      }
      out.videoSrc = v.videoSrc('/clips/a b.mp4');
      out.foreignFetch = await settle(fetch('https://example.com/').then((r) => r.status));
      location.href = 'https://example.com/';
      await sleep(500);
      out.location = location.href;
      return out;
    },
  };

  const name = document.body.dataset.case.replace('sub-index', 'assets');
  cases[name]().then(
    (result) => { if (result !== undefined) return v.invoke('report', { result }); },
    (error) => v.invoke('report', { error: String(error) }));
})();
