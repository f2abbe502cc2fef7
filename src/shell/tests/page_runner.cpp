/*
 * Serves the test pages from disk, Brotli-compressed like the embedded front end, and runs the
 * real shell on one of them. run_page makes a fresh builder and context and passes them to
 * run_page_with. That function wraps the test's handler so that "report" ends the loop, arms a
 * timer that ends it with code 124 instead, runs the shell, and returns the exit code, the report
 * and the application handle.
 */
#include "page_runner.h"

#include <brotli/encode.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora::shell::testing {

namespace fs = std::filesystem;

// Built once. Entries point into the holder's own strings and buffers, so the vectors must not
// grow once entries exist.
const AssetTable& test_pages() {
  static struct Holder {
    std::vector<std::string> paths;
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<Asset> entries;
    AssetTable table{};
  } holder = [] {
    Holder h;
    fs::path root = fs::path(VELMORA_SOURCE_DIR) / "src/shell/tests/pages";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // size is in and out: the buffer's capacity before the call and the compressed length after
      // it. resize then trims the buffer.
      std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
      std::size_t size = out.size();
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
      out.resize(size);
      // The key is the path under the pages folder with a leading slash and forward slashes, e.g.
      // "sub/a.html" becomes "/sub/a.html".
      h.paths.push_back("/" + fs::relative(entry.path(), root).generic_string());
      h.data.push_back(std::move(out));
    }
    // index.html is the fallback page.
    h.paths.push_back("/index.html");
    // "/index.html" reuses the bytes of "/invoke.html", so the root and unknown paths serve the
    // invoke page. invoke.html must be among the pages.
    h.data.push_back(h.data[std::find(h.paths.begin(), h.paths.end(), "/invoke.html") - h.paths.begin()]);
    // Runs after all pushes, so the stored pointers no longer move when the vectors reallocate.
    for (std::size_t i = 0; i < h.paths.size(); ++i) {
      h.entries.push_back(Asset{h.paths[i].c_str(), h.data[i].data(), h.data[i].size()});
    }
    return h;
  }();
  holder.table = AssetTable{holder.entries.data(), holder.entries.size()};
  return holder.table;
}

PageRun run_page(const std::string& page, InvokeHandler handler, const std::function<void(ShellBuilder&)>& customize,
                 int timeout_seconds) {
  ShellBuilder builder;
  if (customize) customize(builder);
  AppContext context;
  context.window.page = page;
  return run_page_with(builder, std::move(context), std::move(handler), timeout_seconds);
}

PageRun run_page_with(ShellBuilder& builder, AppContext context, InvokeHandler handler, int timeout_seconds) {
  PageRun run;
  // Shared so that the handler copy kept by the builder and this function see the same slot.
  auto report = std::make_shared<std::optional<Json>>();
  builder.invoke_handler([handler, report](Invocation invocation) {
    if (invocation.command == "report") {
      *report = std::get<Json>(invocation.payload);
      invocation.responder.resolve(Json(nullptr));
      request_exit(0);
      return true;
    }
    return handler && handler(std::move(invocation));
  });
  // Captures the local run, so the hook is cleared at the end of the call before the builder is
  // reused.
  builder.on_page_loaded([&run](App& app) { run.app = &app; });
  // Static because the captureless timer callback cannot capture state. It is reset for each run.
  static bool fired = false;
  fired = false;
  guint watchdog = g_timeout_add_seconds(
      static_cast<guint>(timeout_seconds), +[](gpointer) -> gboolean {
        fired = true;
        request_exit(124);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  if (!context.assets) context.assets = &test_pages();
  run.exit = builder.run(std::move(context));
  // A fired timer has already removed itself by returning G_SOURCE_REMOVE, so only an unfired one
  // is removed here.
  if (!fired) g_source_remove(watchdog);
  builder.on_page_loaded(nullptr);
  run.report = *report;
  return run;
}

}  // namespace velmora::shell::testing
