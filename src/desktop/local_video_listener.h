// The loopback HTTP origin of local videos. WebKitGTK's media backend cannot
// read custom schemes, so the page's <video> element gets its files from here:
// the same serve_local_video answers over HTTP on 127.0.0.1, on a port chosen
// at start. Nobody else gets in: every URL carries a random 128-bit token as
// its first path segment (anything else answers 404), a request whose Host
// header is not the listener's own address is refused (DNS rebinding), and
// the token is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "shell/app.h"
#include "shell/shell.h"

namespace velmora::shell {
class BlockingPool;
}

namespace velmora::desktop {

class LocalVideoListener {
 public:
  // Listens on the calling thread's main context (the main thread). Requests
  // are served on `pool`; their answers go back through `run_on_main`.
  static Result<std::unique_ptr<LocalVideoListener>> start(shell::BlockingPool& pool,
                                                           shell::MainThreadRunner run_on_main);
  ~LocalVideoListener();
  LocalVideoListener(const LocalVideoListener&) = delete;
  LocalVideoListener& operator=(const LocalVideoListener&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // origin + "/" + token + "/": the prefix of every video URL (secret).
  std::string url_prefix() const;
  // URL of a local file, as the page's videoSrc(path) forms it.
  std::string url_for(std::string_view path) const;
  // The origin and the page function for the shell.
  shell::VideoSource video_source() const;

  struct Impl;

 private:
  explicit LocalVideoListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// 32 lower-case hexadecimal digits from the kernel's random source.
Result<std::string> random_token_128();

}  // namespace velmora::desktop
