// The two transports of the local-video server without a window: the
// loopback HTTP listener (a real libcurl client against the real SoupServer)
// and the velvideo scheme handler on the application's blocking pool.
#include "desktop/local_video_listener.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "desktop/tests/http_client.h"
#include "desktop/tests/test_files.h"
#include "desktop/velvideo_scheme.h"
#include "shell/app.h"
#include "shell/blocking_pool.h"
#include "shell/main_thread.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One HTTP/1.1 connection read at the test's own pace on the main thread,
// between turns of the main context, so the server can be made to wait on a
// client that does not read.
class SlowReader {
 public:
  explicit SlowReader(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A small receive buffer, so the server soon waits on this reader.
    const int small = 64 * 1024;
    if (connected_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~SlowReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  bool connected() const { return connected_; }
  bool send_text(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `body_bytes` of the body are in, the server closes, or `limit` passes.
  void read_body(size_t body_bytes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<char> buffer(256 * 1024);
    while (!closed_ && body().size() < body_bytes && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        received_.append(buffer.data(), static_cast<size_t>(n));
      }
    }
  }
  bool closed() const { return closed_; }
  std::string_view head() const {
    const size_t end = received_.find("\r\n\r\n");
    return end == std::string::npos ? std::string_view(received_) : std::string_view(received_).substr(0, end);
  }
  std::string_view body() const {
    const size_t end = received_.find("\r\n\r\n");
    return end == std::string::npos ? std::string_view() : std::string_view(received_).substr(end + 4);
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

class ListenerTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path ten = dir.path() / "ten bytes é.bin";
  shell::BlockingPool pool{"velvideo-test"};
  std::shared_ptr<shell::MainThreadQueue> main_queue = shell::MainThreadQueue::create();
  std::unique_ptr<LocalVideoListener> listener;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
  std::string token;

  void SetUp() override {
    set_log_sink([this](const LogRecord& record) {
      std::lock_guard lock(log_mutex);
      log_lines.push_back(record.target + " " + record.message);
    });
    write_file(ten, "0123456789");
    auto started = LocalVideoListener::start(pool, main_queue->runner());
    ASSERT_TRUE(started) << started.error();
    listener = std::move(*started);
    const std::string prefix = listener->url_prefix();
    token = prefix.substr(listener->origin().size() + 1, 32);
  }

  void TearDown() override {
    listener.reset();
    set_log_sink(nullptr);
    // The token is a secret: no record may carry it.
    std::lock_guard lock(log_mutex);
    EXPECT_FALSE(log_lines.empty());
    for (const auto& line : log_lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
  }

  // Runs `work` on another thread while this (main) thread turns the main
  // context, as the application's event loop does. curl's own timeout bounds it.
  template <class Work>
  auto off_main(Work work) {
    auto future = std::async(std::launch::async, std::move(work));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (future.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no answer in time";
        break;
      }
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return future.get();
  }

  HttpAnswer fetch(HttpRequest request) {
    return off_main([request] { return HttpClient().fetch(request); });
  }
  HttpAnswer get(const std::string& url, std::vector<std::string> headers = {}) {
    return fetch(HttpRequest{url, "GET", std::move(headers)});
  }
};

TEST_F(ListenerTest, ServesTheSameAnswersAsTheScheme) {
  const HttpAnswer a = get(listener->url_for(ten.string()), {"Range: bytes=2-4"});
  ASSERT_EQ(a.status, 206) << a.error;
  EXPECT_EQ(a.body, "234");
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Content-Range", "bytes 2-4/10"},
      {"Content-Type", "application/octet-stream"},
      {"Accept-Ranges", "bytes"},
      {"Content-Length", "3"},
      {"Cache-Control", "no-store"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"}};
  // Ours in their order; the HTTP layer may add its own (Date).
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : a.headers) {
    if (std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e.first == h.first; })) {
      ours.push_back(h);
    }
  }
  EXPECT_EQ(ours, expected);

  const HttpAnswer whole = get(listener->url_for(ten.string()));
  EXPECT_EQ(whole.status, 206);
  EXPECT_EQ(whole.header("Content-Range"), "bytes 0-9/10");
  EXPECT_EQ(whole.body, "0123456789");

  const HttpAnswer head = fetch({listener->url_for(ten.string()), "HEAD", {"Range: bytes=0-3"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Length"), "4");
  EXPECT_TRUE(head.body.empty());

  const HttpAnswer preflight = fetch({listener->url_for("/no/such/file"), "OPTIONS", {}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "86400");

  EXPECT_EQ(get(listener->url_for(ten.string()), {"Range: bytes=10-"}).status, 416);
  EXPECT_EQ(get(listener->url_for((dir.path() / "missing").string())).status, 404);
  // A "%" in a file name reaches the server as the page encoded it.
  const fs::path odd = dir.path() / "odd %41 100%.bin";
  write_file(odd, "xy");
  EXPECT_EQ(get(listener->url_for(odd.string())).body, "xy");
  // A query is not part of the path.
  EXPECT_EQ(get(listener->url_for(ten.string()) + "?t=1", {"Range: bytes=0-0"}).body, "0");
}

TEST_F(ListenerTest, UrlsWithoutTheTokenAnswer404) {
  const std::string file = encode_uri_component(ten.string());
  std::string other = token;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  std::string upper = token;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  const std::string origin = listener->origin();
  for (const std::string& url : {origin + "/" + file, origin + "/" + other + "/" + file,
                                 origin + "/" + token, origin + "/" + token + "x/" + file,
                                 origin + "/x" + token + "/" + file, origin + "/", origin + "//" + token + "/" + file,
                                 upper == token ? origin + "/-" : origin + "/" + upper + "/" + file}) {
    SCOPED_TRACE(url);
    const HttpAnswer a = get(url, {"Range: bytes=0-1"});
    EXPECT_EQ(a.status, 404) << a.error;
    EXPECT_EQ(a.body, "Not Found");
  }
}

// A page of another site can make a browser send requests to 127.0.0.1 under
// its own host name (DNS rebinding): only the listener's own address passes.
TEST_F(ListenerTest, ForeignHostHeaderIsRefused) {
  const std::string url = listener->url_for(ten.string());
  const uint16_t port = listener->port();
  for (const std::string& host : {fmt::format("Host: evil.example:{}", port), fmt::format("Host: localhost:{}", port),
                                  std::string("Host: 127.0.0.1"), fmt::format("Host: 127.0.0.1:{}", port + 1),
                                  fmt::format("Host: 127.0.0.1.evil.example:{}", port)}) {
    SCOPED_TRACE(host);
    const HttpAnswer a = get(url, {host, "Range: bytes=0-1"});
    EXPECT_EQ(a.status, 403) << a.error;
    EXPECT_EQ(a.body.find('0'), std::string::npos);
  }
  EXPECT_EQ(get(url, {fmt::format("Host: 127.0.0.1:{}", port), "Range: bytes=0-1"}).body, "01");
}

TEST_F(ListenerTest, ListensOnLoopbackOnlyWithA128BitToken) {
  EXPECT_EQ(listener->origin(), fmt::format("http://127.0.0.1:{}", listener->port()));
  ASSERT_EQ(token.size(), 32u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(listener->url_prefix(), listener->origin() + "/" + token + "/");
  // Bound to 127.0.0.1 itself, not to every address: another loopback
  // address of this machine does not reach it.
  const std::string elsewhere =
      fmt::format("http://127.0.0.2:{}/{}/{}", listener->port(), token, encode_uri_component(ten.string()));
  const HttpAnswer a = get(elsewhere, {fmt::format("Host: 127.0.0.1:{}", listener->port())});
  EXPECT_EQ(a.status, 0);

  auto second = LocalVideoListener::start(pool, main_queue->runner());
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->url_prefix().substr((*second)->origin().size()), "/" + token + "/");
  EXPECT_NE((*second)->port(), listener->port());

  const shell::VideoSource source = listener->video_source();
  EXPECT_EQ(source.origin, listener->origin());
  EXPECT_EQ(source.src_function,
            "(p) => '" + listener->url_prefix() + "' + encodeURIComponent(String(p))");
}

TEST_F(ListenerTest, FifoIsRefusedAndTheListenerStaysResponsive) {
  const fs::path fifo = dir.path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  const HttpAnswer a = fetch({listener->url_for(fifo.string()), "GET", {}, 5000});
  EXPECT_EQ(a.status, 403) << a.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(get(listener->url_for(ten.string()), {"Range: bytes=9-"}).body, "9");
}

TEST_F(ListenerTest, ParallelRangeRequestsGetTheirOwnBytes) {
  std::string data(6 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (auto& c : data) c = static_cast<char>(random());
  const fs::path file = dir.path() / "random.bin";
  write_file(file, data);
  const std::string url = listener->url_for(file.string());
  const auto results = off_main([url] {
    std::vector<std::future<HttpAnswer>> parts;
    for (int i = 0; i < 12; ++i) {
      parts.push_back(std::async(std::launch::async, [url, i] {
        const size_t start = static_cast<size_t>(i) * 500'000;
        return HttpClient().fetch({url, "GET", {fmt::format("Range: bytes={}-{}", start, start + 499'999)}});
      }));
    }
    std::vector<HttpAnswer> out;
    for (auto& p : parts) out.push_back(p.get());
    return out;
  });
  ASSERT_EQ(results.size(), 12u);
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i].status, 206) << results[i].error;
    EXPECT_TRUE(results[i].body == data.substr(i * 500'000, 500'000)) << "part " << i;
  }
}

// The media backend takes a resource's length from Content-Length and never
// asks for what an answer left out: the listener sends the whole extent asked
// for, the first part being serve_local_video's own answer. libcurl reads at
// full speed, so pieces of the rest wait for the server as often as the
// server waits for them.
TEST_F(ListenerTest, AnswersReachTheEndOfTheAskedExtent) {
  std::string data(20'000'000, '\0');
  std::mt19937 random(11);
  for (auto& c : data) c = static_cast<char>(random());
  const fs::path file = dir.path() / "long.bin";
  write_file(file, data);
  const std::string url = listener->url_for(file.string());

  const HttpAnswer whole = fetch({url, "GET", {}, 20000});
  ASSERT_EQ(whole.status, 206) << whole.error;
  EXPECT_EQ(whole.header("Content-Range"), "bytes 0-19999999/20000000");
  EXPECT_EQ(whole.header("Content-Length"), "20000000");
  EXPECT_TRUE(whole.body == data);

  const HttpAnswer tail = get(url, {"Range: bytes=12345678-"});
  EXPECT_EQ(tail.header("Content-Range"), "bytes 12345678-19999999/20000000");
  EXPECT_TRUE(tail.body == data.substr(12'345'678));

  const HttpAnswer closed = get(url, {"Range: bytes=100-17000099"});
  EXPECT_EQ(closed.header("Content-Range"), "bytes 100-17000099/20000000");
  EXPECT_TRUE(closed.body == data.substr(100, 17'000'000));

  const HttpAnswer head = fetch({url, "HEAD", {}});
  EXPECT_EQ(head.header("Content-Length"), "20000000");
  EXPECT_TRUE(head.body.empty());

  // A client that goes away in the middle leaves the listener serving.
  auto partial = fetch({url, "GET", {}, 1});
  EXPECT_EQ(get(url, {"Range: bytes=0-3"}).body, data.substr(0, 4));
}

// A file cut short under a streamed answer: the client gets a true prefix of
// the file and then a closed connection, never a stall or other bytes (the
// cut may also fall in the middle of a piece's read); the listener goes on
// serving. The reader holds the server back while the file shrinks.
TEST_F(ListenerTest, AFileCutShortUnderAStreamClosesTheConnection) {
  std::string data(20'000'000, '\0');
  std::mt19937 random(13);
  for (auto& c : data) c = static_cast<char>(random());
  const fs::path file = dir.path() / "shrinking.bin";
  const std::string url = listener->url_for(file.string());
  const std::string target = url.substr(listener->origin().size());
  for (const size_t cut_at : {size_t{9'000'000}, size_t{11'000'000}, size_t{15'000'000}}) {
    SCOPED_TRACE(cut_at);
    write_file(file, data);
    SlowReader reader(listener->port());
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(reader.send_text(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, listener->port())));
    reader.read_body(1'000'000, 10s);
    ASSERT_GE(reader.body().size(), 1'000'000u);
    EXPECT_NE(reader.head().find("Content-Length: 20000000"), std::string_view::npos) << reader.head();
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(cut_at)), 0);
    reader.read_body(data.size(), 10s);
    EXPECT_TRUE(reader.closed());
    EXPECT_LT(reader.body().size(), data.size());
    EXPECT_TRUE(reader.body() == std::string_view(data).substr(0, reader.body().size()));
  }
  write_file(file, data);
  EXPECT_EQ(get(url, {"Range: bytes=0-3"}).body, data.substr(0, 4));
}

// Stopping the listener ends a streamed answer that a client holds back:
// its connection closes instead of living on with the answer's state.
TEST_F(ListenerTest, StoppingTheListenerEndsAStreamInFlight) {
  const fs::path file = dir.path() / "held.bin";
  make_sparse_file(file, 20'000'000);
  const std::string target = listener->url_for(file.string()).substr(listener->origin().size());
  SlowReader reader(listener->port());
  ASSERT_TRUE(reader.connected());
  ASSERT_TRUE(reader.send_text(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, listener->port())));
  reader.read_body(1'000'000, 10s);
  ASSERT_GE(reader.body().size(), 1'000'000u);
  listener.reset();
  reader.read_body(20'000'000, 10s);
  EXPECT_TRUE(reader.closed());
  EXPECT_LT(reader.body().size(), 20'000'000u);
}

TEST(VelvideoScheme, AnswersOnThePoolNotOnTheCallingThread) {
  TempDir dir;
  const fs::path file = dir.path() / "clip.mp4";
  write_file(file, "abcdef");
  shell::App app(shell::AppPaths{dir.path(), dir.path(), dir.path()});
  struct Answer {
    shell::SchemeResponse response;
    std::thread::id thread;
  };
  for (const char* method : {"GET", "OPTIONS"}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::SchemeRequest request{method, "velvideo://localhost/" + encode_uri_component(file.string()),
                                 {{"range", "bytes=1-2"}}, {}};
    handle_velvideo_request(app, std::move(request), shell::SchemeResponder([promise](shell::SchemeResponse r) {
                              promise->set_value(Answer{std::move(r), std::this_thread::get_id()});
                            }));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const Answer answer = future.get();
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    if (std::string_view(method) == "GET") {
      EXPECT_EQ(answer.response.status, 206);
      EXPECT_EQ(answer.response.body, "bc");
      EXPECT_EQ(answer.response.headers.front(), (std::pair<std::string, std::string>{"Content-Range", "bytes 1-2/6"}));
    } else {
      EXPECT_EQ(answer.response.status, 204);
    }
  }
}

}  // namespace
}  // namespace velmora::desktop
