// Local-video server throughput: a 500 MB file read through the loopback
// listener in 2 MiB range requests (libcurl, one kept-alive connection), and
// in one request for the whole file (the first answer, then the rest streamed
// in pieces), against plain pread of the same blocks, in the same run.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "desktop/local_video_listener.h"
#include "desktop/tests/http_client.h"
#include "shell/blocking_pool.h"
#include "shell/main_thread.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// 500,000,000 bytes in 2,097,152-byte blocks makes 238 full blocks plus a last one of 877,824
// bytes.
constexpr uint64_t kFileSize = 500ull * 1000 * 1000;
constexpr uint64_t kBlock = 2ull * 1024 * 1024;

// Fills the file with xorshift output from a fixed seed, block by block, so its content is not one
// repeated value.
bool make_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block(kBlock / 8);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < kFileSize;) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    // Only the last write is short, and 877,824 is a multiple of 8, so it ends on a whole word.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, kFileSize - done));
    // A short write counts as failure, like an error.
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  ::close(fd);
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `client` on its own thread while this (main) thread turns the main
// context the listener lives on.
template <class Client>
void run_against_listener(shell::MainThreadQueue& main_queue, Client client) {
  // The empty posted task makes the blocking g_main_context_iteration return, so the loop sees
  // done; without it, the main thread could wait forever.
  std::atomic<bool> done{false};
  std::thread thread([&] {
    client();
    done = true;
    main_queue.post([] {});  // wakes the loop
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  thread.join();
}

// Returning the full size tells libcurl every byte was taken, so the transfer goes on.
size_t count_body(char*, size_t size, size_t count, void* total) {
  *static_cast<uint64_t*>(total) += size * count;
  return size * count;
}

// One GET without a range; the body is counted, not kept.
std::string fetch_whole(const std::string& url, uint64_t& bytes) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 120000L);
  // NOSIGNAL lets timeouts work on this non-main thread, and the empty proxy keeps the loopback
  // request off any proxy set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &count_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return fmt::format("whole-file request failed: {}", curl_easy_strerror(rc));
  // The listener answers an unranged request with 206, and the full file must arrive in the one
  // transfer.
  if (status != 206 || bytes != kFileSize) return fmt::format("whole-file request answered {} with {} bytes", status, bytes);
  return {};
}

}  // namespace

int main() {
  // The process id in the name keeps concurrent runs from sharing a file.
  const fs::path file = fs::temp_directory_path() / fmt::format("velmora-video-bench-{}.bin", ::getpid());
  if (!make_file(file)) {
    fmt::print(stderr, "cannot write {}\n", file.string());
    return 1;
  }

  // Plain pread of the same 2 MiB blocks (warm page cache: the file was just written).
  std::vector<char> buffer(kBlock);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t pread_bytes = 0;
  const auto pread_start = std::chrono::steady_clock::now();
  for (uint64_t offset = 0; offset < kFileSize; offset += kBlock) {
    const ssize_t n = ::pread(fd, buffer.data(), kBlock, static_cast<off_t>(offset));
    // A read error or end of file ends the loop early, and pread_bytes records what was read.
    if (n <= 0) break;
    pread_bytes += static_cast<uint64_t>(n);
  }
  const double pread_seconds = seconds_since(pread_start);
  ::close(fd);

  // Through the listener.
  shell::BlockingPool pool("velvideo-bench");
  auto main_queue = shell::MainThreadQueue::create();
  // The listener runs on the main queue, so its answers need the main thread turning the context,
  // which run_against_listener does.
  auto listener = desktop::LocalVideoListener::start(pool, main_queue->runner());
  if (!listener) {
    fmt::print(stderr, "{}\n", listener.error());
    fs::remove(file);
    return 1;
  }
  const std::string url = (*listener)->url_for(file.string());
  uint64_t http_bytes = 0;
  std::string failure;
  const auto http_start = std::chrono::steady_clock::now();
  run_against_listener(*main_queue, [&] {
    desktop::HttpClient http;
    for (uint64_t offset = 0; offset < kFileSize; offset += kBlock) {
      // The range end is inclusive: offset 0 asks for bytes=0-2097151, and the last offset,
      // 499,122,176, asks for up to 499,999,999.
      const uint64_t last = std::min(kFileSize, offset + kBlock) - 1;
      const auto answer = http.fetch({url, "GET", {fmt::format("Range: bytes={}-{}", offset, last)}, 30000});
      if (answer.status != 206 || answer.body.size() != last - offset + 1) {
        failure = fmt::format("request at {} answered {} {}", offset, answer.status, answer.error);
        break;
      }
      http_bytes += answer.body.size();
    }
  });
  // This time also includes starting and joining the client thread.
  const double http_seconds = seconds_since(http_start);

  uint64_t streamed_bytes = 0;
  const auto streamed_start = std::chrono::steady_clock::now();
  // The whole-file run happens only after every ranged request succeeded.
  if (failure.empty()) run_against_listener(*main_queue, [&] { failure = fetch_whole(url, streamed_bytes); });
  const double streamed_seconds = seconds_since(streamed_start);
  // The listener is stopped before its file is removed.
  listener->reset();
  fs::remove(file);
  if (!failure.empty()) {
    fmt::print(stderr, "{}\n", failure);
    return 1;
  }

  // Rates use decimal megabytes (1e6), matching kFileSize.
  const double pread_mbs = static_cast<double>(pread_bytes) / 1e6 / pread_seconds;
  const double http_mbs = static_cast<double>(http_bytes) / 1e6 / http_seconds;
  const double streamed_mbs = static_cast<double>(streamed_bytes) / 1e6 / streamed_seconds;
  fmt::print("file: {} MB, blocks of 2 MiB\n", kFileSize / 1000000);
  fmt::print("pread:               {:8.1f} MB/s ({:.3f} s)\n", pread_mbs, pread_seconds);
  fmt::print("loopback listener:   {:8.1f} MB/s ({:.3f} s, {} requests)\n", http_mbs, http_seconds,
             (kFileSize + kBlock - 1) / kBlock);
  fmt::print("listener / pread:    {:8.3f}\n", http_mbs / pread_mbs);
  fmt::print("streamed whole file: {:8.1f} MB/s ({:.3f} s, 1 request)\n", streamed_mbs, streamed_seconds);
  fmt::print("streamed / pread:    {:8.3f}\n", streamed_mbs / pread_mbs);
  return 0;
}
