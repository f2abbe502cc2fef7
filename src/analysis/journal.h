// Reading back (and deleting) the run journal of a project: a JSON Lines file
// "<analysis>/journal/<sanitised id>.jsonl" that holds a header line, results
// lines and end lines. Nothing here writes a journal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace velmora::shell {
class App;
}

namespace velmora::analysis {

// ASCII letters, digits and "-" kept; every other character (not byte)
// becomes one "_".
std::string sanitize_journal_id(std::string_view project_id);
std::filesystem::path journal_path(const std::filesystem::path& analysis_dir,
                                   std::string_view project_id);

// {"end", "frames", "startFrame", "startTime"}; nothing when the file cannot
// be opened or holds no header line.
std::optional<Json> read_journal(const std::filesystem::path& analysis_dir,
                                 std::string_view project_id);

// Deletes the journal; a missing file is fine, any other failure is only logged.
void remove_journal(const std::filesystem::path& analysis_dir, std::string_view project_id);

// Stops the project's live runs (waiting up to 10 s for them to leave the
// registry), then reads the journal: {"alive": bool, "journal": object|null}.
Json analysis_recover_task(const std::filesystem::path& analysis_dir, std::string_view project_id);

// The command body: resolves the analysis folder and removes the journal.
Status analysis_journal_clear(const shell::App& app, std::string_view project_id);

}  // namespace velmora::analysis
