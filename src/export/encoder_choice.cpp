/*
 * Knows the FFmpeg encoder names and arguments of each encoder family and hardware decoder, and
 * probes which ones work by running short ffmpeg jobs. probe_encoders and probe_hwaccel keep their
 * answers in mutex-guarded, process-wide maps, so each distinct question runs ffmpeg once until
 * clear_probe_caches empties them. The probe runs build their arguments with the same encoder_args
 * and hwaccel_args that real exports use, so a passing probe has tested the actual arguments.
 */
#include "export/encoder_choice.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>

#include "common/numbers.h"
#include "media/child.h"

namespace velmora::video_export {

namespace {

// The h264 and HEVC encoder names and the log description of one family.
struct FamilyInfo {
  std::string_view h264;
  std::string_view hevc;
  std::string_view description;
};

// Indexed by the EncoderFamily value, so the entries must stay in enum order.
constexpr std::array<FamilyInfo, 6> kFamilies{{
    {"h264_nvenc", "hevc_nvenc", "NVIDIA NVENC"},
    {"h264_qsv", "hevc_qsv", "Intel Quick Sync"},
    {"h264_amf", "hevc_amf", "AMD AMF"},
    {"h264_videotoolbox", "hevc_videotoolbox", "Apple VideoToolbox"},
    {"h264_vaapi", "hevc_vaapi", "VA-API"},
    {"libx264", "libx265", "software, fallback"},
}};

const FamilyInfo& info(EncoderFamily family) {
  auto index = static_cast<std::size_t>(family);
  // Any out-of-range value falls back to the last entry, the software family.
  return kFamilies[index < kFamilies.size() ? index : kFamilies.size() - 1];
}

// Keyed by the HDR flag.
struct EncoderCache {
  std::mutex mutex;
  std::map<bool, EncoderChoice> answers;
};
struct HwaccelCache {
  std::mutex mutex;
  std::map<std::string, std::uint8_t> answers;
};

EncoderCache& encoder_cache() {
  static EncoderCache cache;
  return cache;
}
HwaccelCache& hwaccel_cache() {
  static HwaccelCache cache;
  return cache;
}

// The HDR flag doubles as the HEVC flag, so an HDR probe tests HEVC main10 from a 10-bit p010le
// frame. QSV and AMF are fed nv12, and every other family yuv420p.
bool test_encode(const std::string& ffmpeg, bool hdr, EncoderFamily family) {
  std::string pix_fmt;
  if (hdr) {
    pix_fmt = "p010le";
  } else if (family == EncoderFamily::qsv || family == EncoderFamily::amf) {
    pix_fmt = "nv12";
  } else {
    pix_fmt = "yuv420p";
  }
  // A 0.04-second black 1080p clip at 30 fps, encoded to the null muxer, so nothing is written.
  std::vector<std::string> args{"-y",    "-hide_banner", "-loglevel", "error",
                                "-f",    "lavfi",        "-i",        "color=c=black:s=1920x1080:d=0.04:r=30",
                                "-vf",   "format=" + pix_fmt};
  for (auto& a : encoder_args(hdr, family, std::nullopt)) args.push_back(std::move(a));
  args.insert(args.end(), {"-f", "null", "-"});
  auto out = media::run_child(ffmpeg, args);
  return out && out->status.success();
}

// Decodes half a second of the source's first video stream with the given hwaccel, discarding the
// frames.
bool test_decode(const std::string& ffmpeg, std::uint8_t hwaccel, const std::string& video) {
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "warning"};
  for (auto& a : hwaccel_args(hwaccel)) args.push_back(std::move(a));
  args.insert(args.end(), {"-t", "0.5", "-i", video, "-map", "0:v:0", "-f", "null", "-"});
  auto out = media::run_child(ffmpeg, args);
  if (!out || !out->status.success()) return false;
  // A run that exits successfully but reports a hwaccel setup failure on stderr still counts as a
  // failure.
  std::string err = lossy_utf8(out->stderr_bytes);
  return err.find("Failed setup for format") == std::string::npos &&
         err.find("hwaccel initialisation returned error") == std::string::npos;
}

}  // namespace

std::string_view family_description(EncoderFamily family) { return info(family).description; }

std::string_view encoder_name(EncoderFamily family, bool hevc) {
  return hevc ? info(family).hevc : info(family).h264;
}

// Unknown indices give an empty name.
std::string_view hwaccel_name(std::uint8_t hwaccel) {
  switch (hwaccel) {
    case kHwaccelVideotoolbox: return "videotoolbox";
    case kHwaccelCuda: return "cuda";
    case kHwaccelD3d11va: return "d3d11va";
    case kHwaccelVaapi: return "vaapi";
    case kSoftwareDecode: return "software";
    default: return "";
  }
}

std::string decoder_label(std::uint8_t hwaccel) {
  if (hwaccel == kSoftwareDecode) return "software";
  return fmt::format("hardware ({})", hwaccel_name(hwaccel));
}

std::string encoder_label(EncoderFamily family, bool hevc) {
  return fmt::format("{} ({})", family_description(family), encoder_name(family, hevc));
}

// Software decoding adds no arguments, and every other index gives "-hwaccel" followed by its
// name.
std::vector<std::string> hwaccel_args(std::uint8_t hwaccel) {
  if (hwaccel == kSoftwareDecode) return {};
  return {"-hwaccel", std::string(hwaccel_name(hwaccel))};
}

// The arguments come in a fixed order: codec, profile, speed preset, then rate control (quality
// mode when there is no target, bit-rate mode otherwise), and finally the HEVC tag.
std::vector<std::string> encoder_args(bool hevc, EncoderFamily family,
                                      std::optional<std::uint64_t> target_bitrate) {
  std::vector<std::string> args{"-c:v", std::string(encoder_name(family, hevc))};
  // HEVC is always encoded with the 10-bit main10 profile.
  if (hevc) args.insert(args.end(), {"-profile:v", "main10"});
  switch (family) {
    case EncoderFamily::nvenc: args.insert(args.end(), {"-preset", "p4", "-rc", "vbr"}); break;
    case EncoderFamily::qsv: args.insert(args.end(), {"-preset", "veryfast"}); break;
    case EncoderFamily::amf: args.insert(args.end(), {"-quality", "speed"}); break;
    case EncoderFamily::videotoolbox: args.insert(args.end(), {"-prio_speed", "1"}); break;
    case EncoderFamily::vaapi: break;
    case EncoderFamily::software:
      args.insert(args.end(), {"-preset", hevc ? "faster" : "veryfast"});
      break;
  }
  // Without a target, each family gets a fixed quality setting. Software uses CRF 20 for HEVC and
  // 18 for h264.
  if (!target_bitrate) {
    switch (family) {
      case EncoderFamily::nvenc: args.insert(args.end(), {"-cq", "19", "-b:v", "0"}); break;
      case EncoderFamily::qsv: args.insert(args.end(), {"-global_quality", "20"}); break;
      case EncoderFamily::amf:
        args.insert(args.end(), {"-rc", "cqp", "-qp_i", "20", "-qp_p", "20"});
        break;
      case EncoderFamily::videotoolbox: args.insert(args.end(), {"-q:v", "65"}); break;
      case EncoderFamily::vaapi: args.insert(args.end(), {"-qp", "20"}); break;
      case EncoderFamily::software: args.insert(args.end(), {"-crf", hevc ? "20" : "18"}); break;
    }
  } else {
    // In bit-rate mode the peak is 1.5 times the target and the buffer 2 times. For example,
    // 8,000,000 gives a maxrate of 12,000,000 and a bufsize of 16,000,000.
    std::uint64_t b = *target_bitrate;
    args.insert(args.end(), {"-b:v", fmt::format("{}", b)});
    // VideoToolbox gets only -b:v.
    if (family != EncoderFamily::videotoolbox) {
      // Computed in 128 bits so the largest targets do not wrap.
      auto maxrate = static_cast<unsigned __int128>(b) * 3 / 2;
      auto bufsize = static_cast<unsigned __int128>(b) * 2;
      auto text = [](unsigned __int128 v) {
        std::string digits;
        do {
          digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
          v /= 10;
        } while (v != 0);
        return digits;
      };
      args.insert(args.end(), {"-maxrate", text(maxrate), "-bufsize", text(bufsize)});
    }
    // NVENC keeps the "-rc vbr" from its preset arguments, while VA-API and AMF name their VBR
    // mode here.
    if (family == EncoderFamily::vaapi) args.insert(args.end(), {"-rc_mode", "VBR"});
    if (family == EncoderFamily::amf) args.insert(args.end(), {"-rc", "vbr_peak"});
  }
  // The hvc1 tag marks HEVC streams for MP4 and MOV players.
  if (hevc) args.insert(args.end(), {"-tag:v", "hvc1"});
  return args;
}

// The answer's hevc field equals the HDR flag, because HDR output is always HEVC.
EncoderChoice probe_encoders(const std::string& ffmpeg, bool hdr) {
  auto& cache = encoder_cache();
  {
    std::lock_guard lock(cache.mutex);
    // The lock is released before probing. Two threads asking at once may both probe, and the
    // later write replaces the earlier answer.
    if (auto it = cache.answers.find(hdr); it != cache.answers.end()) return it->second;
  }
  EncoderChoice choice{hdr, EncoderFamily::software};
  // Tried in this order. The first success wins, VA-API is never tried, and software needs no
  // test.
  for (auto family : {EncoderFamily::nvenc, EncoderFamily::qsv, EncoderFamily::amf,
                      EncoderFamily::videotoolbox}) {
    if (test_encode(ffmpeg, hdr, family)) {
      choice.family = family;
      break;
    }
  }
  std::lock_guard lock(cache.mutex);
  cache.answers[hdr] = choice;
  return choice;
}

// The video path is used only for the test decode. The cache key ignores it, so the first source
// of a codec and pixel format decides for later ones.
std::uint8_t probe_hwaccel(const std::string& ffmpeg, const media::SourceProbe& probe,
                           const std::string& video) {
  const auto& codec = probe.video_codec;
  // Codecs outside this list, or an unknown codec, go straight to software decoding without
  // touching the cache.
  if (!codec || !(*codec == "h264" || *codec == "hevc" || *codec == "vp9" || *codec == "av1" ||
                  *codec == "prores")) {
    return kSoftwareDecode;
  }
  // For example "hevc/yuv420p10le", or "h264/?" when the pixel format is unknown.
  std::string key = *codec + "/" + probe.pix_fmt.value_or("?");
  auto& cache = hwaccel_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.answers.find(key); it != cache.answers.end()) return it->second;
  }
  std::uint8_t answer = kSoftwareDecode;
  // Only CUDA and D3D11VA are tested. VideoToolbox and VA-API are never chosen here.
  for (std::uint8_t candidate : {kHwaccelCuda, kHwaccelD3d11va}) {
    if (test_decode(ffmpeg, candidate, video)) {
      answer = candidate;
      break;
    }
  }
  std::lock_guard lock(cache.mutex);
  cache.answers[key] = answer;
  return answer;
}

// Each cache is locked and cleared separately.
void clear_probe_caches() {
  {
    std::lock_guard lock(encoder_cache().mutex);
    encoder_cache().answers.clear();
  }
  std::lock_guard lock(hwaccel_cache().mutex);
  hwaccel_cache().answers.clear();
}

}  // namespace velmora::video_export
