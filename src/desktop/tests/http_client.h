// A small libcurl client for the loopback listener tests and benchmark.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::desktop {

// Result of one fetch. The body and header callbacks fill it during curl_easy_perform. A status of
// 0 with a non-empty error means perform failed. In that case the body and headers may still hold
// whatever arrived before the failure.
struct HttpAnswer {
  long status = 0;  // 0: no answer (the connection failed)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;

  // Compares names without regard to case and requires equal length, so "content-length" matches
  // "Content-Length" but not "Content-Length2". The first match wins. A missing header and a
  // header with an empty value both give an empty string.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return {};
  }
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  long timeout_ms = 10000;
};

// One client; reuses its connection between requests.
class HttpClient {
 public:
  HttpClient() : curl_(curl_easy_init()) {}
  ~HttpClient() { curl_easy_cleanup(curl_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // curl_easy_reset clears the previous request's options but keeps the handle's open connections,
  // which is what lets one client reuse a connection. The empty proxy string stops curl from
  // taking a proxy from the environment, so loopback URLs are reached directly. NOSIGNAL keeps
  // timeouts from using signals, since tests call this from worker threads. HEAD goes through
  // NOBODY so curl does not wait for a body. Any method other than GET and HEAD is sent as a
  // custom method string.
  HttpAnswer fetch(const HttpRequest& request) {
    HttpAnswer answer;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    if (request.method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
    // The header list must outlive curl_easy_perform, so it is freed only after perform returns.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer);
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      answer.error = curl_easy_strerror(rc);
      answer.status = 0;
      return answer;
    }
    // The response code is read only after a successful perform. A failed transfer leaves status
    // at 0.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }

 private:
  // Returning fewer bytes than were given would make curl abort the transfer with a write error,
  // so the full count is always reported.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<HttpAnswer*>(user)->body.append(data, size * count);
    return size * count;
  }
  // curl passes one header line per call, including the status line and the blank closing line,
  // with CR/LF still attached. A status line clears the list, so if more than one header block
  // arrives, only the last block's headers remain. For example, "Content-Range: bytes 2-4/10\r\n"
  // becomes the pair ("Content-Range", "bytes 2-4/10"). Lines without a colon, such as the blank
  // line, are ignored, and only leading spaces of a value are trimmed.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    auto* answer = static_cast<HttpAnswer*>(user);
    if (line.starts_with("HTTP/")) {
      answer->headers.clear();
    } else if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      answer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }
  CURL* curl_;
};

}  // namespace velmora::desktop
