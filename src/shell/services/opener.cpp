/*
 * Opens URLs in the system's default handler through GIO. The plugin's open_url command checks its
 * payload and calls open_url(), which tests the URL with opener_allows() before launching. The
 * optional page script intercepts qualifying link clicks and sends them to the same command.
 */
#include "shell/services/opener.h"

#include <gio/gio.h>

#include "shell/app.h"

namespace velmora::shell {

namespace {

// Cancels the page's own handling of links meant for a new window (or opened
// with Ctrl/Shift) and hands their URL to the opener instead.
constexpr const char* kLinkClickScript = R"JS((function () {
  'use strict';
  function baseTarget() {
    const base = document.querySelector('base[target]');
    return base ? base.target : '';
  }
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    let node = event.target;
    while (node && !(node instanceof HTMLAnchorElement && node.href)) node = node.parentElement;
    if (!node) return;
    const target = node.target || baseTarget();
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(node.href); } catch (error) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    window.__velmora.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
)JS";

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(bool link_click_script) : link_click_script_(link_click_script) {}
  std::string name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override {
    // With the script off, the plugin still answers open_url but adds nothing to pages.
    if (!link_click_script_) return {};
    return {kLinkClickScript};
  }
  bool handle(Invocation& invocation) override {
    if (invocation.command != "open_url") return false;
    const Json* payload = std::get_if<Json>(&invocation.payload);
    if (!payload || !payload->is_object() || !payload->contains("url") || !(*payload)["url"].is_string()) {
      invocation.responder.reject("invalid args `url` for command `open_url`: expected a string");
      return true;
    }
    // Both kinds of failure, a refused URL and a launch error, reach the page as rejections
    // carrying the error text.
    auto status = open_url((*payload)["url"].get<std::string>());
    if (status) {
      invocation.responder.resolve(Json(nullptr));
    } else {
      invocation.responder.reject(status.error());
    }
    return true;
  }

 private:
  bool link_click_script_;
};

}  // namespace

bool opener_allows(std::string_view url) {
  std::string text(url);
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  char* scheme = g_uri_parse_scheme(text.c_str());
  if (!scheme) return false;
  std::string lower = scheme;
  g_free(scheme);
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  if (lower == "mailto") return true;
  if (lower != "http" && lower != "https") return false;
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  // A failed parse, or a null or empty host, counts as having no host.
  bool has_host = parsed && g_uri_get_host(parsed) && *g_uri_get_host(parsed);
  if (parsed) g_uri_unref(parsed);
  return has_host;
}

Status open_url(std::string_view url) {
  // Checking again here means native callers cannot launch a URL that the page command would
  // refuse.
  if (!opener_allows(url)) return std::unexpected("Not allowed to open url " + std::string(url));
  GError* error = nullptr;
  std::string text(url);
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    // A failed launch without a GError is reported as an unknown error.
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("Failed to open url " + text + ": " + message);
  }
  return {};
}

std::unique_ptr<Plugin> make_opener_plugin(bool link_click_script) {
  return std::make_unique<OpenerPlugin>(link_click_script);
}

}  // namespace velmora::shell
