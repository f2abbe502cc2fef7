// The front end's stored engine selection ("engine-selection.json"): any file
// reads to null or to its JSON value, and matches only with this machine's key.
#include <fstream>

#include "common/json_write.h"
#include "app/commands/engine_tasks.h"
#include "engine/provider_cache.h"
#include "fuzz/fuzz_support.h"
#include "shell/app.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path root = fuzz::scratch_folder() / "selection";
  // Built once per process, so every input is checked against the same machine key; its folders
  // live in the scratch folder.
  static shell::App shell_app(shell::AppPaths{root / "data", root / "cache", root / "resources"});
  const std::filesystem::path file = root / app::kEngineSelectionFile;
  std::filesystem::create_directories(root);
  const std::string_view text = fuzz::as_text(data, size);
  // Each input replaces the previous file completely.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  app::EngineSelection selection = app::engine_selection_get_task(shell_app, file);
  // The key must be this machine's whatever the file holds.
  FUZZ_CHECK(selection.key == engine::engine_selection_key(shell_app));
  Result<Json> parsed = parse_json(text);
  // A null record is allowed only when the text is not JSON or is JSON null; otherwise the record
  // must dump like the parsed text.
  if (selection.record.is_null()) {
    FUZZ_CHECK(!parsed || parsed->is_null());
  } else {
    FUZZ_CHECK(parsed && dump_json(*parsed) == dump_json(selection.record));
  }
  // A match requires an object whose "key" member equals the key string.
  const bool matches = selection.record.is_object() && selection.record.contains("key") &&
                       selection.record["key"] == Json(selection.key);
  FUZZ_CHECK(selection.key_matches == matches);
  return 0;
}
