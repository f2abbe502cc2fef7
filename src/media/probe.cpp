/*
 * Turns ffprobe's JSON into a SourceProbe. probe_source runs ffprobe through run_child and hands
 * its stdout to read_probe_output; for a PQ transfer it also runs a second ffprobe, whose output
 * parse_hdr_side_data reads. read_probe_output parses the text and fills the private FfProbeRecord
 * tree through read_ffprobe, read_stream and read_format, which all rest on read_record. It then
 * copies the first video stream, the first named audio stream and the format into the probe.
 * parse_rate and parse_decimal_u64 turn ffprobe's rate and bit-rate texts into numbers.
 */
#include "media/probe.h"

#include <fmt/format.h>

#include <cmath>

#include "common/json.h"
#include "common/numbers.h"
#include "media/child.h"

namespace velmora::media {

namespace {

// One field of a record read from ffprobe's JSON: its key, whether it must be
// present, and the reader of its value.
struct FieldSpec {
  std::string_view key;
  // A required field that is absent fails the object form with a missing-field error; the sequence
  // form needs every position anyway.
  bool required;
  // Called with the field's JSON value; it writes into the record it captured and returns an error
  // to stop the reading.
  std::function<Status(const Json&)> read;
  bool object_form_only = false;  // not part of the sequence form
};

// Reads a record given as an object (unknown keys skipped, repeated keys
// refused) or as a sequence of its field values in declaration order.
Status read_record(const Json& value, std::string_view name, const std::vector<FieldSpec>& fields) {
  // In the sequence form, positions follow the order of `fields`, with object-only fields skipped:
  // for Format that is format_name then bit_rate, so ["mp4","100"] fills both and duration stays
  // none.
  if (value.is_array()) {
    std::vector<const FieldSpec*> seq_fields;
    for (const auto& f : fields) {
      if (!f.object_form_only) seq_fields.push_back(&f);
    }
    std::string expected = fmt::format("{} with {} elements", name, seq_fields.size());
    // A short array names the expected count, so [[]] read as FfProbe gives "struct FfProbe with 2
    // elements"; an array that is too long gets a different expectation text.
    if (value.size() < seq_fields.size()) return std::unexpected(invalid_length(value.size(), expected));
    if (value.size() > seq_fields.size()) {
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    }
    for (std::size_t i = 0; i < seq_fields.size(); ++i) {
      if (auto st = seq_fields[i]->read(value[i]); !st) return st;
    }
    return {};
  }
  // The object form registers every reader before run and checks required keys through seen
  // afterwards, so the order of keys in the object does not matter.
  RecordReader reader(value, std::string(name));
  for (const auto& f : fields) reader.field(f.key, f.read);
  if (auto st = reader.run(); !st) return st;
  for (const auto& f : fields) {
    if (f.required && !reader.seen(f.key)) return std::unexpected(missing_field(f.key));
  }
  return {};
}

struct StreamRecord {
  std::string codec_type;
  std::optional<std::string> codec_name, r_frame_rate, avg_frame_rate;
  std::optional<std::uint32_t> width, height;
  std::optional<std::string> pix_fmt, color_transfer, color_primaries, color_space, bit_rate;
  // Set only by the rate readers in read_stream; read_probe_output uses them to choose which rate
  // to parse.
  bool has_r_frame_rate = false;
  bool has_avg_frame_rate = false;
};

struct FormatRecord {
  std::optional<std::string> format_name, bit_rate, duration;
};

struct FfProbeRecord {
  std::vector<StreamRecord> streams;
  std::optional<FormatRecord> format;
};

Status read_stream(const Json& v, StreamRecord& s) {
  // Presence of a rate key decides which rate is used, so track it (a null
  // counts as absent).
  auto rate = [](std::optional<std::string>& out, bool& present) {
    return [&out, &present, inner = field_reader(out)](const Json& v) -> Status {
      // Presence is stored before the inner read, so it follows the key even when that read fails
      // and aborts the record.
      present = !v.is_null();
      return inner(v);
    };
  };
  return read_record(
      v, "struct Stream",
      {{"codec_type", true, field_reader(s.codec_type)},
       {"codec_name", false, field_reader(s.codec_name)},
       {"r_frame_rate", false, rate(s.r_frame_rate, s.has_r_frame_rate)},
       {"avg_frame_rate", false, rate(s.avg_frame_rate, s.has_avg_frame_rate)},
       {"width", false, field_reader(s.width)},
       {"height", false, field_reader(s.height)},
       {"pix_fmt", false, field_reader(s.pix_fmt)},
       {"color_transfer", false, field_reader(s.color_transfer)},
       {"color_primaries", false, field_reader(s.color_primaries)},
       {"color_space", false, field_reader(s.color_space)},
       {"bit_rate", false, field_reader(s.bit_rate)}});
}

Status read_format(const Json& v, FormatRecord& f) {
  return read_record(v, "struct Format",
                     {{"format_name", false, field_reader(f.format_name)},
                      {"bit_rate", false, field_reader(f.bit_rate)},
                      {"duration", false, field_reader(f.duration), true}});
}

Status read_ffprobe(const Json& v, FfProbeRecord& root) {
  return read_record(
      v, "struct FfProbe",
      {{"streams", true,
        [&root](const Json& j) -> Status {
          // Each element must be a full Stream record; the first one that fails makes the whole
          // probe fail.
          if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
          // Cleared first so that the list holds only this value's elements.
          root.streams.clear();
          for (const auto& element : j) {
            StreamRecord s;
            if (auto st = read_stream(element, s); !st) return st;
            root.streams.push_back(std::move(s));
          }
          return {};
        }},
       {"format", false, [&root](const Json& j) -> Status {
          // A null format counts as no format: no format_name, bit rate or duration.
          if (j.is_null()) {
            root.format.reset();
            return {};
          }
          FormatRecord f;
          if (auto st = read_format(j, f); !st) return st;
          root.format = std::move(f);
          return {};
        }}});
}

// ffprobe gives bit rates as text: "N/A" or any other non-decimal text gives none, and "+8000000"
// gives 8000000.
std::optional<std::uint64_t> bit_rate(const std::optional<std::string>& text) {
  return text ? parse_decimal_u64(*text) : std::nullopt;
}

// A JSON number, or a text read as a rate or a plain decimal.
std::optional<double> side_data_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // A rate such as "34000/50000" is tried first, then a plain decimal such as "0.68".
    if (auto r = parse_rate(s)) return r;
    return parse_f64(s);
  }
  return std::nullopt;
}

std::uint64_t scaled(double value, double scale) {
  // Rounds to a whole count of 1/scale units, so 0.68 at scale 50000 gives 34000; NaN, zero or a
  // negative value gives 0, and anything from 2^64 up is capped at UINT64_MAX.
  double v = std::round(value * scale);
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// Takes an integer stored as unsigned or as a non-negative signed value; a negative, fractional or
// text value gives none, so a max_content of -1 is refused.
std::optional<std::uint64_t> non_negative_integer(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) { return parse_u64(text); }

std::optional<double> parse_rate(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto num = parse_f64(text.substr(0, slash));
  auto den = parse_f64(text.substr(slash + 1));
  if (!num || !den || *den == 0.0) return std::nullopt;
  return *num / *den;
}

HdrSideData parse_hdr_side_data(std::string_view text) {
  HdrSideData result;
  auto json = parse_json(text);
  // A missing or wrongly typed level returns the empty result, and only the first frame is looked
  // at.
  if (!json || !json->is_object()) return result;
  auto frames = json->find("frames");
  if (frames == json->end() || !frames->is_array() || frames->empty()) return result;
  const Json& frame = (*frames)[0];
  if (!frame.is_object()) return result;
  auto list = frame.find("side_data_list");
  if (list == frame.end() || !list->is_array()) return result;

  // Entries are scanned in order: a later usable entry of a type replaces an earlier one, while an
  // unusable one (a missing or negative value) leaves what was already found.
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto type = entry.find("side_data_type");
    if (type == entry.end() || !type->is_string()) continue;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "Content light level metadata") {
      auto max_content = non_negative_integer(entry, "max_content");
      auto max_average = non_negative_integer(entry, "max_average");
      if (max_content && max_average) result.max_cll = fmt::format("{},{}", *max_content, *max_average);
    } else if (name == "Mastering display metadata") {
      // Listed in output order G, B, R, WP, L; chromaticities are counted in 1/50000 units and
      // luminances in 1/10000 units.
      static constexpr std::pair<const char*, double> kKeys[] = {
          {"green_x", 50000}, {"green_y", 50000}, {"blue_x", 50000}, {"blue_y", 50000},
          {"red_x", 50000},   {"red_y", 50000},   {"white_point_x", 50000},
          {"white_point_y", 50000}, {"max_luminance", 10000}, {"min_luminance", 10000}};
      std::uint64_t v[10];
      bool complete = true;
      // Stops at the first missing or unreadable key; v is then only partly filled and is not
      // used.
      for (std::size_t i = 0; i < 10 && complete; ++i) {
        auto it = entry.find(kKeys[i].first);
        std::optional<double> n = it == entry.end() ? std::nullopt : side_data_number(*it);
        if (!n) {
          complete = false;
        } else {
          v[i] = scaled(*n, kKeys[i].second);
        }
      }
      if (complete) {
        result.master_display = fmt::format("G({},{})B({},{})R({},{})WP({},{})L({},{})", v[0], v[1],
                                            v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
      }
    }
  }
  return result;
}

Result<SourceProbe> read_probe_output(std::string_view json_text) {
  // Every error from here on carries the same prefix.
  auto fail = [](const std::string& message) {
    return std::unexpected("Invalid ffprobe JSON: " + message);
  };
  auto json = parse_json(json_text);
  if (!json) return fail(json.error());
  FfProbeRecord root;
  if (auto st = read_ffprobe(*json, root); !st) return fail(st.error());

  SourceProbe probe;
  bool have_video = false;
  for (const auto& s : root.streams) {
    // The first video stream is taken whatever its codec, attached pictures included; later video
    // streams are ignored.
    if (s.codec_type == "video" && !have_video) {
      have_video = true;
      probe.video_codec = s.codec_name;
      probe.width = s.width;
      probe.height = s.height;
      probe.pix_fmt = s.pix_fmt;
      probe.color_transfer = s.color_transfer;
      probe.color_primaries = s.color_primaries;
      probe.color_space = s.color_space;
      probe.video_bit_rate = bit_rate(s.bit_rate);
      // A present r_frame_rate wins even when it cannot be read: "0/0" gives no fps, and
      // avg_frame_rate is not tried.
      if (s.has_r_frame_rate) {
        probe.fps = parse_rate(*s.r_frame_rate);
      } else if (s.has_avg_frame_rate) {
        probe.fps = parse_rate(*s.avg_frame_rate);
      }
    } else if (s.codec_type == "audio" && !probe.audio_codec) {
      probe.audio_codec = s.codec_name;
      probe.audio_bit_rate = bit_rate(s.bit_rate);
    }
  }
  if (root.format) {
    probe.format_name = root.format->format_name;
    probe.format_bit_rate = bit_rate(root.format->bit_rate);
    if (root.format->duration) {
      auto d = parse_f64(*root.format->duration);
      // A negative, infinite or unreadable duration leaves it none.
      if (d && std::isfinite(*d) && *d >= 0.0) probe.duration = d;
    }
  }
  return probe;
}

Result<SourceProbe> probe_source(const std::string& ffprobe, const std::string& video) {
  // "-v error" keeps stderr to errors, and that text becomes the failure message below.
  auto out = run_child(ffprobe, {"-v", "error", "-show_format", "-show_streams", "-of", "json", video});
  if (!out) return std::unexpected("Failed to spawn ffprobe: " + out.error());
  if (!out->status.success()) {
    return std::unexpected(fmt::format("ffprobe failed (exit {}): {}",
                                       exit_status_text(out->status), lossy_utf8(out->stderr_bytes)));
  }
  auto probe = read_probe_output(lossy_utf8(out->stdout_bytes));
  if (!probe) return probe;
  // Only a PQ (smpte2084) transfer triggers the second probe for mastering-display and
  // content-light data.
  if (probe->color_transfer && *probe->color_transfer == "smpte2084") {
    // Selecting v:0 and reading the "%+#1" interval keep this run to the start of the first video
    // stream.
    auto side = run_child(ffprobe, {"-v", "error", "-select_streams", "v:0", "-read_intervals",
                                    "%+#1", "-show_frames", "-show_entries", "frame=side_data_list",
                                    "-of", "json", video});
    // The side probe is best effort: a spawn failure, or output that parse_hdr_side_data cannot
    // use, leaves both fields none, and its exit status is not checked.
    if (side) {
      auto hdr = parse_hdr_side_data(lossy_utf8(side->stdout_bytes));
      probe->master_display = std::move(hdr.master_display);
      probe->max_cll = std::move(hdr.max_cll);
    }
  }
  return probe;
}

}  // namespace velmora::media
