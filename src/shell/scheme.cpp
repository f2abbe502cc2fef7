/*
 * Extracts the path and headers of a custom-scheme request, and wraps the answering callback so
 * that it runs at most once.
 */
#include "shell/scheme.h"

#include <strings.h>

namespace velmora::shell {

std::string SchemeRequest::path() const {
  // scheme://authority/path?query#fragment
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    rest.remove_prefix(colon + 1);
  }
  if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.empty()) return "/";
  return std::string(rest);
}

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

SchemeResponder::SchemeResponder(Send send) : send_(std::move(send)) {}

SchemeResponder::SchemeResponder(SchemeResponder&& other) noexcept : send_(std::move(other.send_)) {
  other.send_ = nullptr;
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    // The request this responder still holds is answered with 500 before another request takes its
    // place.
    if (send_) respond(SchemeResponse{500, {}, {}});
    send_ = std::move(other.send_);
    other.send_ = nullptr;
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (send_) {
    try {
      // Errors from the send are swallowed because the destructor must not throw.
      respond(SchemeResponse{500, {{"Content-Type", "text/plain"}}, "no answer"});
    } catch (...) {
    }
  }
}

void SchemeResponder::respond(SchemeResponse response) {
  if (!send_) return;
  // Clearing send_ before the call makes answered() true during the send and turns any nested
  // respond() into a no-op.
  auto send = std::move(send_);
  send_ = nullptr;
  send(std::move(response));
}

}  // namespace velmora::shell
