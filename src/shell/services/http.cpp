/*
 * Runs blocking libcurl requests, each on a fresh easy handle that perform() configures, runs and
 * frees. The response body is collected in a Sink up to a byte limit. The first error found
 * becomes the error text, checked in this order: size, then transport, then HTTP status.
 */
#include "shell/services/http.h"

#include <curl/curl.h>

#include <mutex>

namespace velmora::shell {

namespace {

std::once_flag g_curl_init;

struct Sink {
  std::string body;
  std::size_t max_bytes;
  bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * count;
  // Returning fewer bytes than were given makes libcurl abort the transfer; the flag lets
  // perform() report the size instead of a write error.
  if (sink->body.size() + bytes > sink->max_bytes) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

Result<std::string> perform(CURL* curl, Sink& sink, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // Signals are off, as libcurl requires for use from several threads; connecting may take 15 s
  // and the whole transfer 120 s.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Velmora");
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle is freed here on every path, so callers must not touch it after perform().
  curl_easy_cleanup(curl);
  if (sink.overflow) return std::unexpected("the answer of " + url + " is too large");
  if (code != CURLE_OK) return std::unexpected("request to " + url + " failed: " + curl_easy_strerror(code));
  if (status >= 400) return std::unexpected("request to " + url + " failed with status " + std::to_string(status));
  return std::move(sink.body);
}

CURL* new_handle(const std::string& url) {
  // libcurl's global setup runs once per process, before the first handle is made.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl) curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  return curl;
}

}  // namespace

Result<std::string> https_get(const std::string& url, std::size_t max_bytes) {
  CURL* curl = new_handle(url);
  if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
  // Only HTTPS is allowed, both for the first request and for each of at most five redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  Sink sink{{}, max_bytes};
  return perform(curl, sink, url);
}

Status http_post_json(const std::string& url, const std::string& body) {
  CURL* curl = new_handle(url);
  if (!curl) return std::unexpected(std::string("cannot start an HTTP request"));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // The answer to a POST is read only up to 1 MiB (1 << 20 bytes) and then discarded.
  Sink sink{{}, 1 << 20};
  auto result = perform(curl, sink, url);
  curl_slist_free_all(headers);
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace velmora::shell
