/*
 * Implements the analytics plugin: track_event checks the payload, stamps the event with the
 * current time in milliseconds and hands it to a Sender. The Sender keeps a queue capped at 1000
 * events and starts its thread on the first push. That thread waits on the condition variable,
 * takes up to 50 events at a time and posts them as JSON. An empty endpoint means there is no
 * Sender, and track_event still resolves.
 */
#include "shell/services/analytics.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/json.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/thread.h"
#include "shell/services/http.h"

#ifndef VELMORA_ANALYTICS_ENDPOINT
#define VELMORA_ANALYTICS_ENDPOINT ""
#endif
#ifndef VELMORA_ANALYTICS_APP_KEY
#define VELMORA_ANALYTICS_APP_KEY ""
#endif

namespace velmora::shell {

namespace {

constexpr std::size_t kQueueLimit = 1000;
constexpr std::size_t kBatch = 50;

// Events wait in a bounded queue; one sender thread posts them in batches.
// The sender lives as long as the process (it is never joined).
struct Sender {
  std::string endpoint;
  std::string app_key;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Json> queue;
  bool started = false;

  void push(Json event) {
    std::lock_guard lock(mutex);
    // When the queue is full, the oldest event is dropped, so the 1001st push evicts the first.
    if (queue.size() >= kQueueLimit) queue.pop_front();
    queue.push_back(std::move(event));
    if (!started) {
      started = true;
      auto thread = spawn_named("velmora-analytics", [this] { loop(); });
      if (thread) {
        thread->detach();
      } else {
        // If the thread could not be spawned, the next push tries again.
        started = false;
      }
    }
    wake.notify_one();
  }

  void loop() {
    for (;;) {
      Json batch = Json::array();
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !queue.empty(); });
        // 120 queued events go out as batches of 50, 50 and 20. The lock is released before
        // posting, so push() never waits on the network.
        while (!queue.empty() && batch.size() < kBatch) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      Json body = Json::object();
      body["appKey"] = app_key;
      body["events"] = std::move(batch);
      // A failed post is only logged, and its events are not queued again.
      if (auto sent = http_post_json(endpoint, dump_json(body)); !sent) {
        log_debug("velmora::shell", "analytics: " + sent.error());
      }
    }
  }
};

class AnalyticsPlugin final : public Plugin {
 public:
  AnalyticsPlugin(std::string endpoint, std::string app_key) {
    if (!endpoint.empty()) {
      sender_ = new Sender();  // outlives the plugin with its thread
      sender_->endpoint = std::move(endpoint);
      sender_->app_key = std::move(app_key);
    }
  }
  std::string name() const override { return "analytics"; }
  bool handle(Invocation& invocation) override {
    if (invocation.command != "track_event") return false;
    const Json* payload = std::get_if<Json>(&invocation.payload);
    if (!payload || !payload->is_object() || !payload->contains("event") || !(*payload)["event"].is_string()) {
      invocation.responder.reject("invalid args `event` for command `track_event`: expected a string");
      return true;
    }
    if (sender_) {
      Json event = Json::object();
      event["name"] = (*payload)["event"];
      // Missing props become an empty object; props that are present are copied as they are, of
      // any type.
      event["props"] = payload->contains("props") ? (*payload)["props"] : Json::object();
      event["timestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
      sender_->push(std::move(event));
    }
    invocation.responder.resolve(Json(nullptr));
    return true;
  }

 private:
  Sender* sender_ = nullptr;
};

}  // namespace

std::string build_analytics_endpoint() { return VELMORA_ANALYTICS_ENDPOINT; }
std::string build_analytics_app_key() { return VELMORA_ANALYTICS_APP_KEY; }

std::unique_ptr<Plugin> make_analytics_plugin(std::string app_key) {
  return std::make_unique<AnalyticsPlugin>(build_analytics_endpoint(), std::move(app_key));
}

}  // namespace velmora::shell
