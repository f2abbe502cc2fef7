/*
 * Keeps each responder's settle callback to one answer, sending kDroppedText as the rejection when
 * none was given.
 */
#include "shell/invocation.h"

#include "common/json_write.h"

namespace velmora::shell {

// Without a settle function the responder starts settled, so nothing ever calls an empty function.
Responder::Responder(Settle settle) : settle_(std::move(settle)), done_(!settle_) {}

Responder::Responder(Responder&& other) noexcept
    : settle_(std::move(other.settle_)), done_(other.done_) {
  other.settle_ = nullptr;
  other.done_ = true;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // A still-pending target is rejected before being overwritten, so its call does not hang.
    if (!done_ && settle_) settle_(false, dump_json(Json(kDroppedText)));
    settle_ = std::move(other.settle_);
    done_ = other.done_;
    other.settle_ = nullptr;
    other.done_ = true;
  }
  return *this;
}

Responder::~Responder() {
  if (!done_ && settle_) {
    try {
      settle_(false, dump_json(Json(kDroppedText)));
    } catch (...) {
    }
  }
}

void Responder::resolve_json_text(std::string json_text) {
  if (done_) return;
  done_ = true;
  // done_ is set and settle_ moved out before calling, so a resolve or reject reached from inside
  // settle does nothing.
  auto settle = std::move(settle_);
  settle_ = nullptr;
  settle(true, std::move(json_text));
}

void Responder::resolve(const Json& value) { resolve_json_text(dump_json(value)); }

void Responder::reject(const Json& value) {
  if (done_) return;
  done_ = true;
  auto settle = std::move(settle_);
  settle_ = nullptr;
  settle(false, dump_json(value));
}

void Responder::reject(std::string_view text) { reject(Json(std::string(text))); }

bool Responder::settled() const { return done_; }

MessageChannel::MessageChannel(Send send) : send_(std::move(send)) {}

// An empty send function counts as a page that is gone.
bool MessageChannel::send(const Json& message) const { return send_ && send_(message); }

}  // namespace velmora::shell
