// Calls of the dialog commands as the shell makes them, with a recorder of
// how each call was settled (from whatever thread settles it).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/channel.h"
#include "common/json.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/window.h"

namespace velmora::dialogs::testing {

struct Settled {
  bool ok = false;
  std::string json_text;  // the value, or the rejection as JSON
  int times = 1;          // how often the call was settled
};

class CallRecorder {
 public:
  CallRecorder() {
    auto [tx, rx] = make_unbounded_channel<std::pair<bool, std::string>>();
    tx_ = tx;
    rx_ = rx;
  }

  shell::Invocation invocation(std::shared_ptr<shell::App> app, std::string command, Json payload,
                               std::shared_ptr<shell::Window> window = nullptr) {
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.payload = std::move(payload);
    inv.app = std::move(app);
    inv.window = std::move(window);
    auto tx = tx_;
    inv.responder = shell::Responder([tx](bool ok, std::string text) mutable { tx.send({ok, std::move(text)}); });
    return inv;
  }

  // The next settlement, or none after `timeout`.
  std::optional<Settled> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto got = rx_.recv_until(std::chrono::steady_clock::now() + timeout);
    if (!got) return std::nullopt;
    return Settled{got->first, got->second};
  }

  // True when nothing more arrives within `quiet`.
  bool nothing_more(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    return !rx_.recv_until(std::chrono::steady_clock::now() + quiet).has_value();
  }

 private:
  Sender<std::pair<bool, std::string>> tx_;
  Receiver<std::pair<bool, std::string>> rx_;
};

// The rejection text of a settled call.
inline std::string rejection_text(const Settled& s) {
  auto value = parse_json(s.json_text);
  if (!value || !value->is_string()) return "<not a JSON string: " + s.json_text + ">";
  return value->get<std::string>();
}

}  // namespace velmora::dialogs::testing
