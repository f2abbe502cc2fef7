// Platform values: every value that depends on the operating system lives
// here, so a port to another one changes one place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::platform {

// Suffix of executables ("ffmpeg" + kExeSuffix).
inline constexpr std::string_view kExeSuffix = "";
inline constexpr std::string_view kPlatformName = "linux";
// Execution-provider plugins live in resources/ort-ep/<kProviderPluginSubdir>.
inline constexpr std::string_view kProviderPluginSubdir = "linux";
inline constexpr std::string_view kProviderPluginDir = "resources/ort-ep/linux";
inline constexpr std::string_view kProviderPluginLibrary = "libonnxruntime_providers_webgpu.so";
inline constexpr std::string_view kAppIdentifier = "com.velmora.app";
// There is no DXGI on Linux: the GPU adapter query answers this.
inline constexpr std::string_view kGpuAdapterNone = "none";
// DirectML is not part of the Linux runtime.
inline constexpr bool kDirectMlSupported = false;

// The executable's file name: `base` + kExeSuffix.
std::string exe_name(std::string_view base);

// $XDG_DATA_HOME/com.velmora.app and $XDG_CACHE_HOME/com.velmora.app (GLib's
// lookup, with its fallbacks to ~/.local/share and ~/.cache).
Result<std::filesystem::path> user_data_dir();
Result<std::filesystem::path> user_cache_dir();

// The folder of the running executable (/proc/self/exe).
Result<std::filesystem::path> executable_dir();

// "file:///clips/Rally%20One.mp4" -> "/clips/Rally One.mp4". The host must be
// empty or "localhost"; the query and fragment are ignored.
Result<std::filesystem::path> file_url_to_path(std::string_view url);

}  // namespace velmora::platform

namespace velmora {
using platform::exe_name;
using platform::executable_dir;
using platform::file_url_to_path;
using platform::kAppIdentifier;
using platform::kDirectMlSupported;
using platform::kExeSuffix;
using platform::kGpuAdapterNone;
using platform::kPlatformName;
using platform::kProviderPluginDir;
using platform::kProviderPluginLibrary;
using platform::kProviderPluginSubdir;
using platform::user_cache_dir;
using platform::user_data_dir;
}  // namespace velmora
