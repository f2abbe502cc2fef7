// Calls of the application's commands through the dispatcher, made as the
// shell makes them, with a responder that records how each call was settled.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/dispatcher.h"
#include "common/json.h"
#include "shell/app.h"
#include "shell/invocation.h"

namespace velmora::test_support {

// How a call was settled: resolved with a JSON text, or rejected with a text.
struct Outcome {
  bool ok = false;
  std::string text;  // resolved: the JSON text; rejected: the rejection string
  std::thread::id thread;  // the thread that settled the call
  bool dispatch_had_returned = false;
};

// Records how one call was settled. A call settled on another thread than the
// recorder's own waits (bounded) until mark_returned(), so a task that ran
// inside the dispatcher's call shows up as such. The record outlives the
// recorder for as long as the call holds its responder.
class CallRecorder {
 public:
  shell::Responder responder() {
    return shell::Responder([state = state_](bool ok, std::string json_text) {
      std::unique_lock lock(state->mutex);
      if (std::this_thread::get_id() != state->creator) {
        state->cv.wait_for(lock, std::chrono::seconds(3), [&] { return state->returned; });
      }
      Outcome o;
      o.ok = ok;
      o.thread = std::this_thread::get_id();
      o.dispatch_had_returned = state->returned;
      if (ok) {
        o.text = std::move(json_text);
      } else {
        auto parsed = parse_json(json_text);
        o.text = parsed && parsed->is_string() ? parsed->get<std::string>() : json_text;
      }
      state->outcome = std::move(o);
      state->cv.notify_all();
    });
  }

  // The dispatcher's call has returned.
  void mark_returned() {
    std::lock_guard lock(state_->mutex);
    state_->returned = true;
    state_->cv.notify_all();
  }

  // The outcome, or none when the call was not settled within `timeout`.
  std::optional<Outcome> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return state_->outcome.has_value(); });
    return state_->outcome;
  }

 private:
  struct State {
    std::thread::id creator = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable cv;
    bool returned = false;
    std::optional<Outcome> outcome;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An invocation of `command` on `app`, settled through `recorder`. Channel
// references of the form "__CHANNEL__:<id>" resolve to a channel that takes
// every message; any other reference is refused.
inline shell::Invocation make_invocation(std::shared_ptr<shell::App> app, std::string command,
                                         shell::Payload payload, CallRecorder& recorder) {
  shell::Invocation inv;
  inv.command = std::move(command);
  inv.payload = std::move(payload);
  inv.app = std::move(app);
  inv.responder = recorder.responder();
  inv.resolve_channel =
      [](std::string_view ref) -> std::expected<std::shared_ptr<shell::MessageChannel>, std::string> {
    if (ref.starts_with("__CHANNEL__:")) {
      return std::make_shared<shell::MessageChannel>([](const Json&) { return true; });
    }
    return std::unexpected("invalid channel reference `" + std::string(ref) +
                           "`, expected a string of the form `__CHANNEL__:<id>`");
  };
  return inv;
}

// Dispatches one call through the application's command table and waits
// (bounded) for its outcome. An unknown command, or a call not settled within
// `limit`, fails the test.
inline Outcome dispatch_and_wait(std::shared_ptr<shell::App> app, const std::string& command,
                                 shell::Payload payload,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  CallRecorder recorder;
  const bool known =
      app::dispatch_command(make_invocation(std::move(app), command, std::move(payload), recorder));
  recorder.mark_returned();
  EXPECT_TRUE(known) << command << " is not a command";
  auto outcome = recorder.wait(limit);
  if (!outcome) {
    ADD_FAILURE() << command << " was not settled within " << limit.count() << " ms";
    return Outcome{false, "<not settled>"};
  }
  return *outcome;
}

}  // namespace velmora::test_support
