#include "store/project_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/numbers.h"
#include "common/platform.h"
#include "store/db_state.h"
#include "store/file_ops.h"
#include "store/projects.h"

namespace velmora::store {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTimingFile = "timing.json";
constexpr const char* kLogsFile = "logs.json";
constexpr const char* kPreviewFile = "preview.png";
constexpr const char* kThumbnailFile = "thumb.jpg";

std::string with_cause(std::string_view step, const std::string& cause) {
  return fmt::format("{}{}", step, cause);
}

// The stored bytes of a project file: null when the file's metadata cannot be
// read, an error "<read_step><cause>" when it cannot be read.
Result<std::optional<std::string>> read_project_file(const shell::App& app, const std::string& project_id,
                                                     const char* name, std::string_view read_step) {
  auto dir = project_dir(app, project_id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path file = *dir / name;
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec) return std::optional<std::string>();
  auto data = read_whole_file(file);
  if (!data) return std::unexpected(with_cause(read_step, data.error()));
  return std::optional<std::string>(std::move(*data));
}

Result<std::optional<std::string>> read_text_file(const shell::App& app, const std::string& project_id,
                                                  const char* name, std::string_view read_step) {
  auto data = read_project_file(app, project_id, name, read_step);
  if (!data || !*data) return data;
  if (!is_valid_utf8(**data)) return std::unexpected(with_cause(read_step, "stream did not contain valid UTF-8"));
  return data;
}

// Creates the project folder, then replaces the file as a whole.
Status write_project_file(const shell::App& app, const std::string& project_id, const char* name,
                          std::string_view bytes, std::string_view save_step) {
  auto dir = project_dir(app, project_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(with_cause("Failed to create project dir: ", os_error(ec.value())));
  if (auto ok = write_file_atomic(*dir / name, bytes); !ok) {
    return std::unexpected(with_cause(save_step, ok.error()));
  }
  return {};
}

Status save_base64_file(const shell::App& app, const std::string& project_id, const char* name,
                        const std::string& text, std::string_view decode_step, std::string_view save_step) {
  auto dir = project_dir(app, project_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(with_cause("Failed to create project dir: ", os_error(ec.value())));
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(with_cause(decode_step, bytes.error()));
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto ok = write_file_atomic(*dir / name, view); !ok) return std::unexpected(with_cause(save_step, ok.error()));
  return {};
}

Result<std::optional<std::string>> get_base64_file(const shell::App& app, const std::string& project_id,
                                                   const char* name, std::string_view read_step) {
  auto data = read_project_file(app, project_id, name, read_step);
  if (!data || !*data) return data;
  return std::optional<std::string>(base64_encode(std::string_view(**data)));
}

}  // namespace

Result<std::optional<double>> get_timing(const shell::App& app, const std::string& project_id) {
  auto text = read_text_file(app, project_id, kTimingFile, "Failed to read timing: ");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<double>();
  auto value = parse_json(**text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::optional<double>();
  // A key given twice counts with its last value.
  const Json* found = nullptr;
  for (const auto& [key, member] : value->items()) {
    if (key == "elapsedSeconds") found = &member;
  }
  if (!found || !found->is_number()) return std::optional<double>();
  return std::optional<double>(found->get<double>());
}

Status save_timing(const shell::App& app, const std::string& project_id, double elapsed_secs) {
  Json timing = Json::object();
  timing["elapsedSeconds"] = elapsed_secs;
  return write_project_file(app, project_id, kTimingFile, dump_json(timing), "Failed to save timing: ");
}

Result<std::optional<std::string>> get_logs(const shell::App& app, const std::string& project_id) {
  return read_text_file(app, project_id, kLogsFile, "Failed to read logs: ");
}

Status save_logs(const shell::App& app, const std::string& project_id, const std::string& logs_json) {
  return write_project_file(app, project_id, kLogsFile, logs_json, "Failed to save logs: ");
}

Result<std::optional<std::string>> get_preview(const shell::App& app, const std::string& project_id) {
  return get_base64_file(app, project_id, kPreviewFile, "Failed to read preview: ");
}

Status save_preview(const shell::App& app, const std::string& project_id, const std::string& preview_b64) {
  return save_base64_file(app, project_id, kPreviewFile, preview_b64, "Failed to decode preview: ",
                          "Failed to save preview: ");
}

Result<std::optional<std::string>> get_thumbnail(const shell::App& app, const std::string& project_id) {
  return get_base64_file(app, project_id, kThumbnailFile, "Failed to read thumbnail: ");
}

Status save_thumbnail(const shell::App& app, const std::string& project_id,
                      const std::string& thumbnail_b64) {
  return save_base64_file(app, project_id, kThumbnailFile, thumbnail_b64, "Failed to decode thumbnail: ",
                          "Failed to save thumbnail: ");
}

namespace {

// True when `text` starts with a URL scheme (a letter, then letters, digits,
// "+", "-" or "."), followed by ":"; `scheme` gets it in lower case.
bool url_scheme(std::string_view text, std::string& scheme) {
  size_t i = 0;
  // A URL parser skips leading C0 controls and spaces.
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  if (i >= text.size() || !std::isalpha(static_cast<unsigned char>(text[i]))) return false;
  size_t j = i;
  while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '+' ||
                             text[j] == '-' || text[j] == '.')) {
    ++j;
  }
  if (j >= text.size() || text[j] != ':') return false;
  scheme.clear();
  for (size_t k = i; k < j; ++k) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[k]))));
  return true;
}

// The lower-case extension of the source's file name, "mp4" when it has none.
std::string video_extension(std::string_view source) {
  auto name = last_file_name(source);
  if (!name) return "mp4";
  const size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return "mp4";
  std::string ext = name->substr(dot + 1);
  if (!is_valid_utf8(ext)) return "mp4";
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The file name less its last extension; a leading dot starts no extension
// ("video.mp4" -> "video", ".video" -> ".video").
std::string_view file_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Removes the project's earlier "video.*" files. Never removes the file
// being imported, under any of its names (hard links, links to it).
void remove_earlier_videos(const fs::path& dir, const std::optional<FileId>& keep, const fs::path& skip) {
  std::vector<fs::path> doomed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (entry == skip) continue;
    if (file_stem(entry.filename().string()) != "video") continue;
    if (keep && file_identity(entry) == keep) continue;
    doomed.push_back(entry);
  }
  // unlink() refuses folders: entries are deleted as files only.
  for (const fs::path& entry : doomed) ::unlink(entry.c_str());
}

}  // namespace

Result<std::string> import_video(DbState& state, const shell::App& app, const std::string& project_id,
                                 const std::string& path) {
  auto dir = project_dir(app, project_id);
  if (!dir) return std::unexpected(dir.error());

  std::string source_text = path;
  std::string scheme;
  if (url_scheme(path, scheme) && scheme == "file") {
    auto converted = file_url_to_path(path);
    if (!converted) return std::unexpected(fmt::format("Invalid video URL: {}", path));
    source_text = converted->string();
  }
  const fs::path source(source_text);
  const std::string ext = video_extension(source_text);

  // The folder and the moved video are removed with the project; without a
  // project nothing would ever refer to them.
  auto exists = project_exists(state, project_id);
  if (!exists) return std::unexpected(with_cause("Failed to import video: ", exists.error()));
  if (!*exists) return std::unexpected(fmt::format("Failed to import video: project {} not found", project_id));

  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(with_cause("Failed to create project folder: ", os_error(ec.value())));
  const fs::path dest = *dir / ("video." + ext);

  // The same file under another spelling, a link to it or a hard link of it
  // is the destination already: moving it would only destroy it.
  const auto source_id = file_identity(source);
  if (same_path_components(source_text, dest.string()) || (source_id && source_id == file_identity(dest))) {
    return dest.string();
  }

  // Only a regular file (or a link to one) is a video: a folder moved in as
  // "video.mp4" would be deleted with the project.
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return std::unexpected(with_cause("Failed to import video: ", os_error(errno)));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(fmt::format("Failed to import video: {} is not a regular file", source_text));
  }

  // Bring the new video in under a temporary name first, so the earlier
  // video is only removed once the new one is safely in the folder.
  const fs::path temp = temporary_sibling(*dir, "import");
  bool moved = ::rename(source.c_str(), temp.c_str()) == 0;
  if (!moved) {
    if (auto copied = copy_file_atomic(source, temp); !copied) {
      return std::unexpected(with_cause("Failed to import video: ", copied.error()));
    }
  }
  remove_earlier_videos(*dir, source_id, temp);
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    const std::string cause = os_error(errno);
    if (moved) {
      ::rename(temp.c_str(), source.c_str());
    } else {
      ::unlink(temp.c_str());
    }
    return std::unexpected(with_cause("Failed to import video: ", cause));
  }
  // A copy stands in for a move across file systems: the source goes.
  if (!moved) ::unlink(source.c_str());
  return dest.string();
}

Result<std::string> copy_file_to_workspace(const shell::App& app, const std::string& project_id,
                                           const std::string& src_path) {
  auto dir = project_dir(app, project_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(with_cause("Failed to create project dir: ", os_error(ec.value())));
  std::string name = last_file_name(src_path).value_or("video.mp4");
  if (!is_valid_utf8(name)) name = "video.mp4";
  if (name.find(':') != std::string::npos) {
    return std::unexpected(fmt::format("Invalid file name: {}", debug_quote(name)));
  }
  const fs::path dest = *dir / name;
  // Copying a file onto itself would truncate it.
  const auto source_id = file_identity(src_path);
  if (source_id && source_id == file_identity(dest)) return dest.string();
  if (auto ok = copy_file_atomic(src_path, dest); !ok) {
    return std::unexpected(with_cause("Failed to copy file: ", ok.error()));
  }
  return dest.string();
}

}  // namespace velmora::store
