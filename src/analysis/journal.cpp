/*
 * Reads back and deletes a project's JSON Lines journal, and recovers a project by stopping its
 * live runs before reading it. Paths come from a sanitised id, so any id maps to a name of ASCII
 * letters, digits, "-" and "_". read_journal keeps the last header line and appends the frames of
 * every results line. The last line of any other type becomes the end. Frames, the end and the
 * start fields pass through canonical, so key order and repeated keys in the file do not change
 * the result.
 */
#include "analysis/journal.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "analysis/analysis_dir.h"
#include "analysis/registry.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/numbers.h"

namespace velmora::analysis {

namespace {

// After asking runs to stop, the recover task polls the registry every 50 ms, for at most 10 s.
constexpr auto kRecoverWait = std::chrono::seconds(10);
constexpr auto kRecoverPoll = std::chrono::milliseconds(50);

bool keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Byte length of the UTF-8 sequence a lead byte opens: 0xC0–0xDF give 2, 0xE0–0xEF give 3,
// 0xF0–0xF7 give 4. ASCII, stray continuation bytes and 0xF8 and above count as one.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The value of the last member named `key` (a repeated key counts once, last
// one winning), or nullptr.
const Json* member(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) found = &it.value();
  }
  return found;
}

// Objects with their keys in ascending byte order, each key once.
Json canonical(const Json& v) {
  // Arrays keep their element order; only the objects within them are rebuilt.
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(canonical(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
  // The stable sort keeps equal keys in iteration order, so the skip below drops the earlier ones
  // and the last occurrence wins, as in member().
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // A member is skipped when the next one has the same key.
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    out[members[i].first] = canonical(*members[i].second);
  }
  return out;
}

}  // namespace

// "ab c" gives "ab_c"; a two-byte "é" gives a single "_".
std::string sanitize_journal_id(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (keeps(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    std::size_t len = utf8_length(c);
    std::size_t j = i + 1;
    while (j < id.size() && j < i + len && (static_cast<unsigned char>(id[j]) & 0xC0) == 0x80) ++j;
    i = j;
  }
  return out;
}

std::filesystem::path journal_path(const std::filesystem::path& analysis_dir,
                                   std::string_view project_id) {
  // Project "a/b" maps to "<analysis>/journal/a_b.jsonl".
  return analysis_dir / "journal" / (sanitize_journal_id(project_id) + ".jsonl");
}

std::optional<Json> read_journal(const std::filesystem::path& analysis_dir,
                                 std::string_view project_id) {
  std::ifstream in(journal_path(analysis_dir, project_id), std::ios::binary);
  // A missing or unopenable file gives no result rather than an error.
  if (!in.is_open()) return std::nullopt;

  std::optional<Json> header;
  Json end;  // null until an end line
  Json frames = Json::array();
  std::string line;
  // getline stops at an input error and at the end of the file.
  while (std::getline(in, line)) {
    // A CR is removed only from lines that ended in a newline; an unterminated last line keeps a
    // trailing CR.
    if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    // A line that is not UTF-8 ends the reading; what came before stands.
    if (!is_valid_utf8(line)) break;
    // Lines that are not JSON objects, or that lack a string "type", are skipped and reading goes
    // on.
    auto value = parse_json(line);
    if (!value || !value->is_object()) continue;
    const Json* type = member(*value, "type");
    if (!type || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    // A later header line replaces an earlier one.
    if (t == "header") {
      header = std::move(*value);
    } else if (t == "results") {
      const Json* list = member(*value, "frames");
      if (list && list->is_array()) {
        // Frames from every results line are appended in file order.
        for (const Json& f : *list) frames.push_back(canonical(f));
      }
    } else {
      // Any type other than header and results, not only "end", replaces the end value, and the
      // last such line wins.
      end = canonical(*value);
    }
  }
  // Without a header line, everything read is discarded.
  if (!header) return std::nullopt;

  const Json* start_frame = member(*header, "startFrame");
  const Json* start_time = member(*header, "startTime");
  Json out = Json::object();
  out["end"] = std::move(end);
  out["frames"] = std::move(frames);
  // A start field missing from the header becomes null.
  out["startFrame"] = start_frame ? canonical(*start_frame) : Json(nullptr);
  out["startTime"] = start_time ? canonical(*start_time) : Json(nullptr);
  return out;
}

void remove_journal(const std::filesystem::path& analysis_dir, std::string_view project_id) {
  const std::filesystem::path path = journal_path(analysis_dir, project_id);
  // A missing file counts as already removed; errno is saved before logging, which could overwrite
  // it.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const int err = errno;
  log_warn("app_lib::analysis::journal", "[analysis] journal removal failed: {}", os_error(err));
}

Json analysis_recover_task(const std::filesystem::path& analysis_dir, std::string_view project_id) {
  // "alive" reports whether runs were live when recovery began, even if they end during the wait.
  const bool alive = !live_runs_for_project(project_id).empty();
  if (alive) {
    stop_project_runs(project_id);
    // The wait ends when the project has no live run or at the deadline; the journal is read
    // either way.
    const auto deadline = std::chrono::steady_clock::now() + kRecoverWait;
    while (!live_runs_for_project(project_id).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kRecoverPoll);
    }
    // The final registry check is only made when logging is on.
    if (log_enabled()) {
      const bool ended = live_runs_for_project(project_id).empty();
      log_info("app_lib::analysis", "[analysis] recover {}: live run stopped (ended: {})",
               project_id, ended);
    }
  }
  Json answer = Json::object();
  answer["alive"] = alive;
  // No journal gives null, not an error.
  answer["journal"] = read_journal(analysis_dir, project_id).value_or(Json(nullptr));
  return answer;
}

// Only an unresolvable data folder is an error; a failed removal is logged by remove_journal and
// still returns success.
Status analysis_journal_clear(const shell::App& app, std::string_view project_id) {
  auto dir = analysis_dir(app);
  if (!dir) return std::unexpected(dir.error());
  remove_journal(*dir, project_id);
  return {};
}

}  // namespace velmora::analysis
