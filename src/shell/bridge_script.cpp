/*
 * Builds the page script that installs window.__velmora once per document, with a function
 * expression spliced in as videoSrc. The script draws 16 random bytes as a hex page token. invoke
 * posts one JSON text to the "velmora" message handler and splits the reply by its first
 * character. A Channel registers itself in a map and serializes to "__CHANNEL__:<page>:<id>" when
 * it appears inside args. The native side then calls __deliver, which drops messages whose token
 * or id is unknown, and __emit, which calls every listener of an event over a copy of its set, so
 * unsubscribing inside a callback is harmless. Callback exceptions go to console.error; the
 * members and the window property itself cannot be reassigned or redefined.
 */
#include "shell/bridge_script.h"

namespace velmora::shell {

namespace {

// Calls travel as one JSON text {cmd, page, args}; the answer is "1" + JSON
// (resolved) or "0" + JSON (rejected). `page` is a random token of this
// document: channel references carry it, so a reloaded page never receives
// the messages of a channel that its predecessor created.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  if (window.__velmora) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.velmora;
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  const page = Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('');
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;

  function asText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function invoke(cmd, args) {
    if (!handler) return Promise.reject('the native bridge is not available');
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), page: page, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(asText(error));
    }
    return handler.postMessage(text).then((reply) => {
      const value = JSON.parse(reply.slice(1));
      if (reply.charAt(0) === '1') return value;
      throw value;
    }, (error) => { throw asText(error); });
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + page + ':' + this.id; }
  }

  function listen(event, callback) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = { callback: callback };
    listeners.get(name).add(entry);
    return () => { const set = listeners.get(name); if (set) set.delete(entry); };
  }

  function deliver(token, id, message) {
    if (token !== page) return;
    const channel = channels.get(id);
    if (!channel) return;
    try { channel.onmessage(message); } catch (error) { console.error(error); }
  }

  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.callback({ event: event, payload: payload }); } catch (error) { console.error(error); }
    }
  }

  const videoSrc = (@VIDEO_SRC@);

  // Every member is fixed, but the object stays open: a service's page
  // script adds its own API beside them (window.__velmora.dialog).
  const api = {};
  const members = {
    invoke: invoke,
    listen: listen,
    Channel: Channel,
    videoSrc: (path) => videoSrc(String(path)),
    __deliver: deliver,
    __emit: emit,
  };
  for (const name of Object.keys(members)) {
    Object.defineProperty(api, name, { value: members[name], enumerable: true, writable: false, configurable: false });
  }
  Object.defineProperty(window, '__velmora', {
    value: api,
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace

// Copies the template, which holds the mark exactly once, inside parentheses so the spliced text
// is parsed as an expression.
std::string bridge_script(std::string_view video_src_function) {
  std::string script(kBridge);
  static constexpr std::string_view kMark = "@VIDEO_SRC@";
  auto at = script.find(kMark);
  // An empty argument selects kDefaultVideoSrc, the velvideo scheme URL builder.
  script.replace(at, kMark.size(), video_src_function.empty() ? std::string_view(kDefaultVideoSrc)
                                                                : video_src_function);
  return script;
}

}  // namespace velmora::shell
