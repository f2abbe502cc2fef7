// Per-page state of the web view (internal): the current page's token, the
// FIFO of scripts for the page (events and channel messages), flushed on the
// main thread in the order they were queued.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "shell/main_thread.h"

typedef struct _WebKitWebView WebKitWebView;

namespace velmora::shell {

class PageState : public std::enable_shared_from_this<PageState> {
 public:
  PageState(WebKitWebView* view, std::shared_ptr<MainThreadQueue> main);

  // A new document committed: the old page's token is retired and its
  // undelivered scripts are dropped.
  void on_commit();
  // The web view is gone; every later send fails.
  void close();

  // Accepts a call from the page with this token: the first token after a
  // commit becomes the page's; a retired or foreign one is refused.
  bool accept_token(const std::string& token);

  // Queues an event for the page (any thread).
  bool emit(std::string_view event, const Json& payload);
  // Queues a channel message for the page that created the channel (any
  // thread); false when that page is gone.
  bool send_channel(const std::string& token, std::uint64_t id, const Json& message);

 private:
  bool queue_locked(std::string script);
  void flush();

  WebKitWebView* view_;
  std::shared_ptr<MainThreadQueue> main_;
  std::mutex mutex_;
  std::string token_;
  std::unordered_set<std::string> retired_;
  std::vector<std::string> outbox_;
  bool flush_scheduled_ = false;
  bool closed_ = false;
};

}  // namespace velmora::shell
