// What the benchmarks that make clips and run whole analyses need: the ffmpeg
// beside them, the generated default model in their run folder, and a fresh
// working folder under /tmp.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/platform.h"
#include "media/tools.h"

namespace velmora::bench {

struct RunPaths {
  std::filesystem::path ffmpeg;
  std::filesystem::path model;
  std::filesystem::path work;
};

// Null (the reason printed for `program`) when one cannot be had.
inline std::optional<RunPaths> run_paths(const char* program) {
  auto ffmpeg = media::resolve_tool_exe("ffmpeg");
  auto dir = executable_dir();
  if (!ffmpeg || !dir) {
    fmt::print(stderr, "{}: {}\n", program, ffmpeg ? dir.error() : ffmpeg.error());
    return std::nullopt;
  }
  std::string folder = fmt::format("/tmp/velmora-{}-XXXXXX", program);
  if (!mkdtemp(folder.data())) {
    fmt::print(stderr, "{}: no temporary folder\n", program);
    return std::nullopt;
  }
  return RunPaths{*ffmpeg, *dir / "resources/model/velmora-rally.onnx", folder};
}

}  // namespace velmora::bench
