// Runs the real shell (window, web view, bridge) on a page of the test pages
// (src/shell/tests/pages) until the page reports through the command "report",
// with a bounded wait. Tests add their own commands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/shell.h"

namespace velmora::shell::testing {

// The test pages, compressed like the embedded front end.
const AssetTable& test_pages();

struct PageRun {
  Result<int> exit = 0;
  std::optional<Json> report;  // the "report" payload; empty on time-out
  App* app = nullptr;          // stays valid after the run
};

PageRun run_page(const std::string& page, InvokeHandler handler,
                 const std::function<void(ShellBuilder&)>& customize = {}, int timeout_seconds = 40);

// The same with the caller's builder and context (the test pages when it
// names no assets); the builder's command handler and page-loaded hook are
// replaced.
PageRun run_page_with(ShellBuilder& builder, AppContext context, InvokeHandler handler, int timeout_seconds = 40);

}  // namespace velmora::shell::testing
