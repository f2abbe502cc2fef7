#include "desktop/local_video_listener.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "common/log.h"
#include "desktop/local_video.h"
#include "shell/blocking_pool.h"

namespace velmora::desktop {
namespace {

constexpr std::string_view kLogTarget = "app_lib::desktop";

// Equal texts in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Header values of a request, in the order they came.
std::vector<std::string> header_values(SoupMessageHeaders* headers, std::string_view name) {
  std::vector<std::string> values;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* key = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &key, &value)) {
    if (g_ascii_strcasecmp(key, std::string(name).c_str()) == 0) values.emplace_back(value);
  }
  return values;
}

void answer_plain(SoupServerMessage* msg, int status, std::string_view body) {
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

GBytes* bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void append_body(SoupServerMessage* msg, std::string body) {
  if (body.empty()) return;
  GBytes* bytes = bytes_of(std::move(body));
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
  g_bytes_unref(bytes);
}

void answer(SoupServerMessage* msg, VideoResponse response) {
  soup_server_message_set_status(msg, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  append_body(msg, std::move(response.body));
}

struct ContentRange {
  uint64_t start;
  uint64_t end;
  uint64_t size;
};

// "bytes S-E/SIZE", as serve_local_video writes it.
std::optional<ContentRange> parse_content_range(std::string_view text) {
  unsigned long long start = 0, end = 0, size = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "bytes %llu-%llu/%llu", &start, &end, &size) != 3) return std::nullopt;
  return ContentRange{start, end, size};
}

// Parts of an answer beyond the first are read and sent in pieces of this
// size, at most two of them waiting in memory.
constexpr uint64_t kStreamPiece = 2 * 1024 * 1024;

// One answer on its way. Touched on the main thread only, except for its
// destruction, which may happen on a worker once the main loop has ended.
struct Pending : std::enable_shared_from_this<Pending> {
  SoupServerMessage* msg;
  shell::BlockingPool& pool;
  shell::MainThreadRunner run_on_main;
  gulong finished_handler = 0;
  gulong wrote_handler = 0;
  bool finished = false;
  // The rest of a streamed answer: pieces are handed to the server only
  // when it has written everything before them ("wrote-chunk"), or when it
  // has run dry and paused itself, never while it is writing.
  std::string path;
  uint64_t next = 0;  // first byte not read yet
  uint64_t end = 0;   // inclusive
  bool reading = false;
  bool dry = false;  // the server has paused itself waiting for the next piece
  std::optional<std::string> ready;
  // A streamed answer lives as long as its message: between a piece parked
  // in `ready` and the server's next "wrote-chunk" nothing else holds it.
  // Released by close().
  std::shared_ptr<Pending> streaming;

  Pending(SoupServerMessage* m, shell::BlockingPool& p, shell::MainThreadRunner runner)
      : msg(SOUP_SERVER_MESSAGE(g_object_ref(m))), pool(p), run_on_main(std::move(runner)) {
    finished_handler = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer self) {
                                          static_cast<Pending*>(self)->close();
                                        }),
                                        this);
  }
  ~Pending() {
    g_signal_handler_disconnect(msg, finished_handler);
    if (wrote_handler) g_signal_handler_disconnect(msg, wrote_handler);
    g_object_unref(msg);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // The answer is over: sent, cut, abandoned by the client ("finished"), or
  // dropped with the listener, which emits nothing for answers under way.
  void close() {
    finished = true;
    ready.reset();
    // Possibly the last holder: `this` may be gone once it is released.
    const auto last = std::move(streaming);
  }

  void stream_rest(std::string file_path, uint64_t from, uint64_t to) {
    path = std::move(file_path);
    next = from;
    end = to;
    streaming = shared_from_this();
    wrote_handler = g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, gpointer self) {
                                       static_cast<Pending*>(self)->on_chunk_written();
                                     }),
                                     this);
    read_next();
  }

  // Everything handed over so far has been written.
  void on_chunk_written() {
    if (ready) {
      append_body(msg, std::move(*ready));
      ready.reset();
      read_next();
    } else if (reading) {
      dry = true;  // finding no further chunk, the server pauses itself until the piece comes
    }
  }

  void read_next() {
    if (finished || reading || next > end) return;
    reading = true;
    const uint64_t piece_end = std::min(end, next + kStreamPiece - 1);
    const uint64_t expected = piece_end - next + 1;
    VideoRequest request{"GET", path, fmt::format("bytes={}-{}", next, piece_end)};
    next = piece_end + 1;
    const bool queued_task = pool.spawn([self = shared_from_this(), request = std::move(request), expected]() mutable {
      auto response = std::make_shared<VideoResponse>(serve_local_video(request));
      const shell::MainThreadRunner runner = self->run_on_main;
      runner([self = std::move(self), response, expected] { self->on_piece(std::move(*response), expected); });
    });
    if (!queued_task) {
      reading = false;
      cut();
    }
  }

  void on_piece(VideoResponse response, uint64_t expected) {
    reading = false;
    if (finished) return;
    if (response.status != 206 || response.body.size() != expected) {
      cut();  // the file changed under the answer
      return;
    }
    if (dry) {
      dry = false;
      append_body(msg, std::move(response.body));
      soup_server_message_unpause(msg);
      read_next();
    } else {
      ready = std::move(response.body);
    }
  }

  // The client sees a cut connection, never wrong bytes.
  void cut() {
    if (GSocket* socket = soup_server_message_get_socket(msg)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    // A server paused for the next piece would never look at the socket
    // again: the body ends here, and its write meets the closed socket.
    if (dry) {
      dry = false;
      soup_message_body_complete(soup_server_message_get_response_body(msg));
      soup_server_message_unpause(msg);
    }
  }
};

// Sends the answer of serve_local_video. The web view's media backend takes
// the length of a resource from the Content-Length of its answers and never
// asks for what an answer left out, so a served answer (206) is extended to
// the whole extent the client asked for: the file's end for a request without
// a range or with an open range, the given end otherwise. The first part is
// exactly serve_local_video's answer; the rest follows in pieces, each read
// by serve_local_video too. Every other answer is sent as it is.
void send_answer(const std::shared_ptr<Pending>& pending, const VideoRequest& request, VideoResponse response) {
  SoupServerMessage* msg = pending->msg;
  std::optional<ContentRange> served;
  if (response.status == 206) {
    if (auto header = response.header("Content-Range")) served = parse_content_range(*header);
  }
  uint64_t extent_end = 0;
  if (served && served->size > 0) {
    extent_end = served->size - 1;
    if (request.range && is_usable_range_value(*request.range)) {
      if (auto asked = requested_range(*request.range); asked && asked->end) {
        extent_end = std::min(extent_end, *asked->end);
      }
    }
  }
  const bool extend = served && extent_end > served->end;
  if (extend) {
    for (auto& [name, value] : response.headers) {
      if (name == "Content-Range") value = fmt::format("bytes {}-{}/{}", served->start, extent_end, served->size);
      if (name == "Content-Length") value = fmt::format("{}", extent_end - served->start + 1);
    }
  }
  const bool stream = extend && soup_server_message_get_method(msg) != SOUP_METHOD_HEAD;
  // Written pieces are dropped, so memory holds at most two of them.
  if (stream) soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  answer(msg, std::move(response));
  if (stream) {
    pending->stream_rest(request.path, served->end + 1, extent_end);
  }
  soup_server_message_unpause(msg);
}

}  // namespace

struct LocalVideoListener::Impl {
  shell::BlockingPool& pool;
  shell::MainThreadRunner run_on_main;
  std::string token;
  SoupServer* server = nullptr;
  uint16_t port = 0;
  // Answers under way (main thread only).
  std::vector<std::weak_ptr<Pending>> answers;

  Impl(shell::BlockingPool& p, shell::MainThreadRunner runner, std::string t)
      : pool(p), run_on_main(std::move(runner)), token(std::move(t)) {}
  ~Impl() {
    // Reads still running find their answer closed and drop it.
    for (const auto& answer : answers) {
      if (auto pending = answer.lock()) pending->close();
    }
    if (server) {
      soup_server_disconnect(server);
      g_object_unref(server);
    }
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", port); }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
    static_cast<Impl*>(self)->handle(msg);
  }

  void handle(SoupServerMessage* msg) {
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(msg);
    // A page of another site reaching this port through a name that resolves
    // to 127.0.0.1 (DNS rebinding) sends its own host name: refused.
    const std::vector<std::string> hosts = header_values(request_headers, "Host");
    if (hosts.size() != 1 || hosts.front() != host()) {
      answer_plain(msg, 403, "Forbidden");
      return;
    }
    // "/<token>/<file path>": libsoup hands the path over percent-decoded.
    GUri* uri = soup_server_message_get_uri(msg);
    const std::string_view path = uri ? g_uri_get_path(uri) : "";
    const size_t prefix = 1 + token.size();
    if (path.size() <= prefix || path.front() != '/' || path[prefix] != '/' ||
        !same_secret(path.substr(1, token.size()), token)) {
      answer_plain(msg, 404, "Not Found");
      return;
    }
    const std::vector<std::string> ranges = header_values(request_headers, "Range");
    // Encoded again, so the server's own decoding gives back exactly the
    // path the page encoded (a "%" in a file name stays a "%").
    VideoRequest request{soup_server_message_get_method(msg),
                         "/" + encode_uri_component(path.substr(prefix + 1)),
                         ranges.empty() ? std::nullopt : std::optional(ranges.front())};

    soup_server_message_pause(msg);
    auto pending = std::make_shared<Pending>(msg, pool, run_on_main);
    std::erase_if(answers, [](const auto& answer) { return answer.expired(); });
    answers.push_back(pending);
    const bool queued = pool.spawn([pending, request = std::move(request)] {
      auto response = std::make_shared<VideoResponse>(serve_local_video(request));
      pending->run_on_main([pending, request, response] {
        if (pending->finished) return;  // the client went away meanwhile
        send_answer(pending, request, std::move(*response));
      });
    });
    if (!queued) {
      answer_plain(msg, 503, "Service Unavailable");
      soup_server_message_unpause(msg);
    }
  }
};

Result<std::string> random_token_128() {
  unsigned char bytes[16];
  size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::system_category().message(errno));
    done += static_cast<size_t>(n);
  }
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

Result<std::unique_ptr<LocalVideoListener>> LocalVideoListener::start(shell::BlockingPool& pool,
                                                                      shell::MainThreadRunner run_on_main) {
  auto token = random_token_128();
  if (!token) return std::unexpected("Failed to choose the video token: " + token.error());
  auto impl = std::make_unique<Impl>(pool, std::move(run_on_main), std::move(*token));
  impl->server = soup_server_new("server-header", nullptr, nullptr);
  if (!impl->server) return std::unexpected(std::string("Failed to create the video listener"));
  soup_server_add_handler(impl->server, nullptr, &Impl::on_request, impl.get(), nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(impl->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("Failed to start the video listener: " + text);
  }
  GSList* uris = soup_server_get_uris(impl->server);
  for (GSList* it = uris; it; it = it->next) {
    const int port = g_uri_get_port(static_cast<GUri*>(it->data));
    if (port > 0) impl->port = static_cast<uint16_t>(port);
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (impl->port == 0) return std::unexpected(std::string("Failed to start the video listener: no port"));
  log_info(kLogTarget, fmt::format("[velvideo] loopback listener on 127.0.0.1:{}", impl->port));
  return std::unique_ptr<LocalVideoListener>(new LocalVideoListener(std::move(impl)));
}

LocalVideoListener::LocalVideoListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalVideoListener::~LocalVideoListener() = default;

uint16_t LocalVideoListener::port() const { return impl_->port; }
std::string LocalVideoListener::origin() const { return "http://" + impl_->host(); }
std::string LocalVideoListener::url_prefix() const { return origin() + "/" + impl_->token + "/"; }
std::string LocalVideoListener::url_for(std::string_view path) const {
  return url_prefix() + encode_uri_component(path);
}

shell::VideoSource LocalVideoListener::video_source() const {
  return shell::VideoSource{origin(),
                            fmt::format("(p) => '{}' + encodeURIComponent(String(p))", url_prefix())};
}

}  // namespace velmora::desktop
