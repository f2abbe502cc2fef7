// Fakes for the run's stages: frames made up in the test (the frame index is
// the first value of the view tensor), a model runner that answers from a
// script, and a sink that records every message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "analysis/run/driver.h"
#include "analysis/run/sampled_frame.h"
#include "analysis/run/worker.h"
#include "common/json.h"

namespace velmora::analysis::testing {

using namespace std::chrono_literals;

inline SampledFrame fake_frame(std::uint64_t index, bool preview = false) {
  SampledFrame f;
  ViewTensor v;
  v.view.kind = ViewKind::full;
  v.view.src_w = 640;
  v.view.src_h = 640;
  v.view.scale = 0.8;
  v.data.assign(1, static_cast<float>(index));
  v.prep_ms = 1.5;
  f.views.push_back(std::move(v));
  if (preview) f.preview = RgbImage{640, 640, std::vector<std::uint8_t>(640 * 640 * 3, 20)};
  f.frame_index = index;
  f.timestamp = static_cast<double>(index) / 10.0;
  f.letterbox = frame_letterbox(640, 640);
  return f;
}

// One ball-like query: a confident box that moves with the frame index when
// `ball` is set, nothing above the threshold otherwise.
inline engine::ModelOutputs fake_outputs(std::uint64_t index, bool ball) {
  engine::ModelOutputs out;
  out.width = 2;
  out.logits = {ball ? 5.0f : -8.0f, 0.0f};
  const float x = 0.1f + 0.01f * static_cast<float>(index % 80);
  out.boxes = {x, 0.5f, 0.03f, 0.03f};
  return out;
}

// Answers from a script; latency and failures per frame; cancel() ends a
// run under way at once.
class ScriptedRunner : public ModelRunner {
 public:
  struct Script {
    std::function<bool(std::uint64_t)> ball = [](std::uint64_t) { return false; };
    std::function<std::chrono::milliseconds(std::uint64_t)> latency = [](std::uint64_t) {
      return 0ms;
    };
    std::function<std::optional<std::string>(std::uint64_t)> error = [](std::uint64_t) {
      return std::nullopt;
    };
    bool throw_on_error = false;
  };
  explicit ScriptedRunner(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Result<engine::ModelOutputs> run(engine::EngineSession&, std::span<const float> input) override {
    const auto index = static_cast<std::uint64_t>(input[0]);
    {
      std::unique_lock lock(mutex_);
      ++started;
      started_cv.notify_all();
      if (cv_.wait_for(lock, script_->latency(index), [&] { return cancelled_; })) {
        return fail("cancelled");
      }
    }
    if (auto e = script_->error(index)) {
      if (script_->throw_on_error) throw std::runtime_error(*e);
      return fail(*e);
    }
    return fake_outputs(index, script_->ball(index));
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable started_cv;
  int started = 0;

 private:
  std::shared_ptr<Script> script_;
  bool cancelled_ = false;
};

// Every message of a run, in the order sent.
class Recorder {
 public:
  // `then` runs on the sending thread after each message is recorded.
  EventSink sink(std::function<void(const Json&)> then = {}) {
    return EventSink([this, then](const Json& m) {
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(m);
        times_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
      }
      if (then) then(m);
      return true;
    });
  }
  std::vector<Json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  // Waits (bounded) until a message satisfies `pred`.
  bool wait_for(const std::function<bool(const Json&)>& pred,
                std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const Json& m : messages_) {
        if (pred(m)) return true;
      }
      return false;
    });
  }
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    return wait_for(
        [&](const Json& m) {
          if (m.value("type", "") != "log") return false;
          for (const Json& l : m["lines"]) {
            if (l == line) return true;
          }
          return false;
        },
        timeout);
  }
  // The frames of every results message, flattened.
  std::vector<Json> frames() const {
    std::vector<Json> out;
    for (const Json& m : messages()) {
      if (m.value("type", "") != "results") continue;
      for (const Json& f : m["frames"]) out.push_back(f);
    }
    return out;
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const Json& m : messages()) {
      if (m.value("type", "") != "log") continue;
      for (const Json& l : m["lines"]) out.push_back(l.get<std::string>());
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> messages_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

inline RunRequest fake_request() {
  RunRequest r;
  r.video_path = "/fake.mp4";
  r.target_fps = 10;
  r.duration_sec = 1000;
  r.idle_window_sec = 1;
  r.idle_stride = 1;
  r.idle_hit_min_conf = 0.5;
  r.idle_keep_alive_sec = 2;
  return r;
}

}  // namespace velmora::analysis::testing
