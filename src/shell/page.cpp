/*
 * Tracks one web view's page token and a queue of scripts for the page. emit() and send_channel()
 * append scripts under the mutex from any thread. Only the first script since the last flush posts
 * a flush to the main queue, and that flush evaluates the whole outbox at once. on_commit() and
 * close() drop pending scripts.
 */
#include "shell/page.h"

#include <webkit2/webkit2.h>

#include "common/json_write.h"

namespace velmora::shell {

PageState::PageState(WebKitWebView* view, std::shared_ptr<MainThreadQueue> main)
    : view_(view), main_(std::move(main)) {}

void PageState::on_commit() {
  std::lock_guard lock(mutex_);
  if (!token_.empty()) retired_.insert(token_);
  token_.clear();
  outbox_.clear();
}

void PageState::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  outbox_.clear();
  view_ = nullptr;
}

bool PageState::accept_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (closed_ || token.empty() || retired_.contains(token)) return false;
  if (token_.empty()) token_ = token;
  return token_ == token;
}

bool PageState::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  return queue_locked("window.__velmora&&window.__velmora.__emit(" + dump_json(Json(std::string(event))) + "," +
                      dump_json(payload) + ")");
}

bool PageState::send_channel(const std::string& token, std::uint64_t id, const Json& message) {
  std::lock_guard lock(mutex_);
  if (closed_ || token != token_) return false;
  return queue_locked("window.__velmora&&window.__velmora.__deliver(" + dump_json(Json(token)) + "," +
                      std::to_string(id) + "," + dump_json(message) + ")");
}

bool PageState::queue_locked(std::string script) {
  outbox_.push_back(std::move(script));
  // A flush is already posted and will pick this script up: three emits before the flush runs give
  // one post and one evaluation.
  if (flush_scheduled_) return true;
  flush_scheduled_ = main_->post([self = shared_from_this()] { self->flush(); });
  // The main queue is closed, so the script is taken back and the outbox only holds scripts a
  // flush will run.
  if (!flush_scheduled_) {
    outbox_.pop_back();
    return false;
  }
  return true;
}

void PageState::flush() {
  std::vector<std::string> scripts;
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(mutex_);
    flush_scheduled_ = false;
    // Swapping under the lock lets senders keep queuing while the taken scripts run outside it.
    scripts.swap(outbox_);
    view = view_;
  }
  if (!view || scripts.empty()) return;
  // One evaluation per flush keeps the page's order and spares round trips.
  std::string script;
  for (auto& part : scripts) {
    script += part;
    script += ";\n";
  }
  script += "void 0;";
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace velmora::shell
