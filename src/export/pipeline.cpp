/*
 * Runs one export from the stored intervals to the finished file. run_export_pipeline selects the
 * segments, checks both paths, claims the output and tests its folder. It then probes the source
 * and picks colors, encoder, decoder, bitrate, keyframes and worker count, filling one
 * SegmentJobContext that every worker shares. run_segment_jobs hands indices to the workers, and
 * each worker encodes a segment through extract_segment_job with fallback attempts. The surviving
 * files are joined into "<output>.part", which is then renamed onto the output, with progress
 * events for probe, extract (up to 0.9), concat (0.95) and done (1.0).
 */
#include "export/pipeline.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "common/process.h"
#include "common/thread.h"
#include "export/export_log.h"
#include "export/output_claims.h"
#include "export/segments.h"
#include "media/video_path.h"
#include "shell/app.h"

namespace velmora::video_export {

namespace fs = std::filesystem;

namespace {

Status check_not_source(const fs::path& output, const std::string& video) {
  std::error_code ec;
  // fs::equivalent reports an error for a path that does not exist yet; the comparable forms of
  // the two paths are compared instead.
  bool same = fs::equivalent(output, fs::path(video), ec);
  if (ec) same = comparable_path(output) == comparable_path(video);
  if (same) {
    return std::unexpected(
        "The output path is the project's source video; choose another file for the export.");
  }
  return {};
}

// Makes the output's folder when it is missing and creates the partial file
// in it, so that a folder the export cannot write into is refused before the
// encode rather than by the join at its end. A partial file left by an
// earlier export is removed first (a link there is removed, never followed);
// ours is removed again, as the join writes it anew.
Status check_output_folder(const fs::path& output, const fs::path& partial) {
  const fs::path folder = output.parent_path();
  auto refuse = [&](int code) {
    return fail(fmt::format("Cannot write into the output folder `{}`: {}", folder.string(), os_error(code)));
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return refuse(ec.value());
  // A leftover partial file, or a link at its place, is removed; only a missing file (ENOENT)
  // counts as success.
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return refuse(errno);
  // O_CREAT with O_EXCL fails on anything still at the path, including a link, so the file created
  // is one this export made.
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return refuse(errno);
  // The descriptor is closed before the unlink; the empty file only proved that the folder accepts
  // new files.
  fd.reset();
  ::unlink(partial.c_str());
  return {};
}

// The processors this process may run on (its affinity mask, which a
// container or taskset narrows), else the machine's count; 0 when unknown.
unsigned system_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // This is reached when the affinity call fails or reports an empty mask; hardware_concurrency
  // may itself return 0.
  return std::thread::hardware_concurrency();
}

}  // namespace

std::string segment_file_name(std::size_t index) { return fmt::format("seg_{:04}.mp4", index); }

Result<std::vector<Raw>> select_segments(const std::vector<Raw>& intervals,
                                         const std::optional<std::vector<std::uint64_t>>& selected) {
  std::vector<Raw> segments;
  if (!selected) {
    segments = intervals;
  } else {
    // Every index is checked before any is copied, so one bad index fails the whole selection.
    // Duplicates and order are kept: [2, 0, 2] yields intervals 2, 0 and 2.
    for (auto index : *selected) {
      if (index >= intervals.size()) {
        return std::unexpected(fmt::format("selected index {} is out of range for {} intervals",
                                           index, intervals.size()));
      }
    }
    for (auto index : *selected) segments.push_back(intervals[static_cast<std::size_t>(index)]);
  }
  // Reached for an empty selection, or for no selection over an empty interval list.
  if (segments.empty()) {
    return std::unexpected("Selected intervals resolved to zero segments; nothing to export.");
  }
  return segments;
}

WorkerPlan plan_workers(const media::SourceProbe& probe, std::uint8_t hwaccel, unsigned parallelism) {
  WorkerPlan plan;
  // The cap starts at 8 and drops to 4 for software-decoded HEVC or AV1.
  if (hwaccel == kSoftwareDecode && probe.video_codec &&
      (*probe.video_codec == "hevc" || *probe.video_codec == "av1")) {
    plan.cap = 4;
  }
  if (probe.width && probe.height &&
      static_cast<std::uint64_t>(*probe.width) * *probe.height > 1920ull * 1080ull) {
    plan.cap /= 2;
    plan.above_1080p = true;
  }
  unsigned offered = parallelism == 0 ? 4 : parallelism;
  // An unknown parallelism of 0 counts as 4, and the result is never below 1. For example, cap 2
  // with 16 processors offered gives 2 workers.
  plan.workers = std::max(1u, std::min(plan.cap, offered));
  return plan;
}

std::vector<EncodeAttempt> build_attempts(std::uint8_t hwaccel, const EncoderChoice& encoder,
                                          bool hdr) {
  // The first attempt uses the chosen decoder and encoder. If decoding was hardware, the same
  // encoder follows with software decode. If the encoder was not software, a software encoder
  // comes last, with hevc set to the HDR state. Hardware decode plus a hardware encoder gives
  // three attempts, while all-software gives one.
  std::vector<EncodeAttempt> attempts{{hwaccel, encoder.hevc, encoder.family}};
  if (hwaccel != kSoftwareDecode) attempts.push_back({kSoftwareDecode, encoder.hevc, encoder.family});
  if (encoder.family != EncoderFamily::software) {
    attempts.push_back({kSoftwareDecode, hdr, EncoderFamily::software});
  }
  return attempts;
}

bool is_empty_segment(const Raw& segment, std::optional<double> source_duration) {
  return !(held_span(segment, source_duration).length > 0.0);
}

Status check_output_path(const std::string& output_path) {
  if (output_path.empty()) {
    return std::unexpected(std::string("The output path is empty; choose a file for the export."));
  }
  const fs::path output(output_path);
  if (!output.is_absolute()) {
    return std::unexpected("The output path must be an absolute path: " + output_path);
  }
  std::error_code ec;
  // A path ending in a separator has no file name. An is_directory error counts as not a folder,
  // so a path that cannot be checked passes here.
  if (!output.has_filename() || fs::is_directory(output, ec)) {
    return std::unexpected("The output path is a folder; choose a file for the export: " + output_path);
  }
  return {};
}

void emit_export_progress(const shell::App& app, const ExportProgress& progress) {
  app.emit(kExportProgressEvent, write_export_progress(progress));
}

void emit_export_done(const shell::App& app, std::uint32_t current, std::uint32_t total) {
  emit_export_progress(app, {"done", current, total, 1.0});
}

SegmentOutcome extract_segment_job(SegmentJobContext& ctx, std::size_t index, const Raw& segment) {
  fs::path path = ctx.work_dir / segment_file_name(index);
  SegmentOutcome result = std::optional<fs::path>{};

  // This is decided with the probed duration, so an interval starting past the end of the video is
  // left out instead of encoded.
  if (is_empty_segment(segment, ctx.source_duration)) {
    // No frame to encode: an empty segment in the join list would shift the
    // timestamps of every segment after it.
    log_err(fmt::format("Segment {} ({:.3f}s to {:.3f}s) is empty or past the end of the video; "
                        "left out of the export",
                        index, segment.start, segment.end));
  } else {
    // From the start the video holds; ffmpeg stops at the end of the file
    // by itself.
    const double duration = held_span(segment, std::nullopt).length;
    // Attempts run in order until one both encodes and passes check_segment. Each failure
    // overwrites error, so after the loop error is empty on success or holds the last attempt's
    // failure.
    std::string error;
    for (std::size_t a = 0; a < ctx.attempts.size(); ++a) {
      const auto& attempt = ctx.attempts[a];
      if (a > 0) {
        log_err(fmt::format("Segment {} failed ({}); retrying with {} decode and {}", index, error,
                            decoder_label(attempt.hwaccel),
                            encoder_label(attempt.family, attempt.hevc)));
      }
      // The raw start is passed as saved; plan_seek raises a negative one to 0. For example, [-3,
      // 2] encodes 2 s from the beginning.
      SegmentRequest request{ctx.ffmpeg, ctx.video,          segment.start, duration, path,
                             ctx.target_bitrate, ctx.colors, attempt,       &ctx.keyframes};
      auto extracted = extract_segment(request);
      if (extracted) extracted = check_segment(ctx.ffprobe, index, path);
      if (extracted) {
        error.clear();
        break;
      }
      error = extracted.error();
    }
    if (error.empty()) {
      result = std::optional<fs::path>(path);
    } else {
      result = std::unexpected(error);
    }
  }

  // fetch_add returns the count before this job, so the c-th finished job reports c, even for a
  // segment left out. With total = n + 1, extract tops out below 0.9: 3 segments reach 3/4 × 0.9 =
  // 0.675.
  std::uint32_t c = ctx.completed.fetch_add(1) + 1;
  if (ctx.app) {
    double percent = static_cast<double>(c) / static_cast<double>(ctx.total) * 0.9;
    emit_export_progress(*ctx.app, {"extract", c, ctx.total, percent});
  }
  return result;
}

Result<std::vector<SegmentOutcome>> run_segment_jobs(std::size_t n, unsigned workers,
                                                     const std::function<SegmentOutcome(std::size_t)>& job) {
  std::vector<SegmentOutcome> results;
  results.reserve(n);
  // A segment counts as encoded only once its job says so.
  for (std::size_t i = 0; i < n; ++i) {
    // With workers at 0 no job runs, so every outcome keeps this failure.
    results.emplace_back(std::unexpected(fmt::format("Segment {} was not encoded", i)));
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add gives each index below n to exactly one thread, and a thread stops at the first
    // index at or past n.
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        // Each job writes only its own slot, so results needs no lock.
        results[i] = job(i);
      } catch (const std::exception& e) {
        results[i] = std::unexpected(fmt::format("Segment {} failed: {}", i, e.what()));
      } catch (...) {
        results[i] = std::unexpected(fmt::format("Segment {} failed: unknown error", i));
      }
    }
  };
  std::vector<std::thread> pool;
  std::string pool_error;
  for (unsigned w = 0; w < workers; ++w) {
    auto thread = spawn_named(fmt::format("export-seg-{}", w), work);
    if (!thread) {
      pool_error = thread.error();
      break;
    }
    pool.push_back(std::move(*thread));
  }
  if (!pool_error.empty()) {
    // Let the threads already started see no work left, then report.
    next.store(n);
  }
  // The threads use next, results and job by reference, so all of them are joined before this
  // function returns.
  for (auto& t : pool) t.join();
  if (!pool_error.empty()) return std::unexpected("Failed to build worker pool: " + pool_error);
  return results;
}

Result<ExportResult> run_export_pipeline(const shell::App& app, const std::string& video_path,
                                         const std::vector<Raw>& intervals,
                                         const std::optional<std::vector<std::uint64_t>>& selected,
                                         const std::string& output_path, const std::string& ffmpeg,
                                         const std::string& ffprobe, const fs::path& work_dir) {
  auto segments = select_segments(intervals, selected);
  if (!segments) return std::unexpected(segments.error());
  // Both paths are checked before any tool runs: a mistake shows at once,
  // not after the whole encode.
  if (auto ok = check_output_path(output_path); !ok) return std::unexpected(ok.error());
  if (auto ok = media::check_video_path(video_path); !ok) return std::unexpected(ok.error());
  // ffmpeg gets the partial output as an absolute path, so an output name
  // that starts with "-" or looks like a URL stays a file name.
  fs::path output = fs::absolute(fs::path(output_path));
  if (auto ok = check_not_source(output, video_path); !ok) return std::unexpected(ok.error());
  // The claim lives until this function returns, covering the folder test, the encode, the join
  // and the rename.
  auto claim = OutputClaim::acquire(output);
  if (!claim) return std::unexpected(claim.error());
  // Only with the claim held: another export's partial file is never touched.
  fs::path partial = output;
  partial += ".part";
  if (auto ok = check_output_folder(output, partial); !ok) return std::unexpected(ok.error());

  const std::size_t n = segments->size();
  // One step per segment plus one for the join: 3 segments give total 4.
  const auto total = static_cast<std::uint32_t>(n + 1);
  emit_export_progress(app, {"probe", 0, total, std::nullopt});

  auto probe = media::probe_source(ffprobe, video_path);
  if (!probe) return std::unexpected(probe.error());

  // The seconds the output holds: each interval as the video holds it.
  double total_seconds = 0.0;
  // Segments later left out as empty contribute 0 here too, because the same probed duration is
  // used.
  for (const auto& segment : *segments) total_seconds += held_span(segment, probe->duration).length;

  ColorPlan colors = plan_output_colors(*probe);
  if (colors.hdr) {
    log_out(fmt::format("HDR source (transfer={}); exporting HEVC 10-bit with the source colors",
                        colors.transfer));
  }
  EncoderChoice encoder = probe_encoders(ffmpeg, colors.hdr);
  log_out(fmt::format("Using encoder: {}", encoder_label(encoder.family, encoder.hevc)));
  std::uint8_t hwaccel = probe_hwaccel(ffmpeg, *probe, video_path);
  log_out(fmt::format("Using decoder: {}", decoder_label(hwaccel)));

  auto target = target_bitrate(*probe, colors.hdr);
  if (target) {
    // The log prefers the stream's bit rate, then the container's, and shows 0 if neither is
    // known.
    std::uint64_t source = probe->video_bit_rate.value_or(probe->format_bit_rate.value_or(0));
    log_out(fmt::format("Target bitrate {} kbit/s (source {} kbit/s)", *target / 1000,
                        source / 1000));
  } else {
    log_out("Source bitrate unknown; using fixed quality");
  }

  auto ctx = std::make_unique<SegmentJobContext>();
  auto keyframes = probe_keyframes(ffprobe, video_path);
  // A failed probe is not fatal: the keyframe list stays empty, and plan_seek then seeks to the
  // whole second below each start.
  if (!keyframes) {
    log_err(fmt::format(
        "Keyframe probe failed ({}); falling back to accurate seek for the whole export",
        keyframes.error()));
  } else {
    ctx->keyframes = std::move(*keyframes);
  }
  log_out(fmt::format("Probed {} keyframe positions", ctx->keyframes.size()));

  WorkerPlan plan = plan_workers(*probe, hwaccel, system_parallelism());
  log_out(fmt::format("Using {} workers ({}{} \u2014 cap {})", plan.workers,
                      hwaccel == kSoftwareDecode ? "software decode" : "hardware decode",
                      plan.above_1080p ? ", above 1080p" : "", plan.cap));

  ctx->work_dir = work_dir;
  ctx->attempts = build_attempts(hwaccel, encoder, colors.hdr);
  ctx->ffmpeg = ffmpeg;
  ctx->ffprobe = ffprobe;
  ctx->video = video_path;
  ctx->target_bitrate = target;
  ctx->colors = colors;
  ctx->source_duration = probe->duration;
  ctx->total = total;
  ctx->app = &app;

  // The job captures ctx and segments by reference; run_segment_jobs joins its threads before
  // returning, so both outlive every job.
  auto results = run_segment_jobs(n, plan.workers, [&](std::size_t i) {
    return extract_segment_job(*ctx, i, (*segments)[i]);
  });
  if (!results) return std::unexpected(results.error());

  std::vector<fs::path> segment_paths;
  // The first failed segment in index order fails the export. A segment left out as empty gives an
  // empty optional and is skipped.
  for (auto& r : *results) {
    if (!r) return std::unexpected(r.error());
    if (*r) segment_paths.push_back(**r);
  }
  if (segment_paths.empty()) {
    return std::unexpected(
        "Every selected interval is empty or past the end of the video; nothing to export.");
  }

  emit_export_progress(app, {"concat", total, total, 0.95});

  fs::path list_path = work_dir / "segments.txt";

  auto joined = concat_segments(ffmpeg, segment_paths, list_path, partial, colors.hdr);
  // The segment files are removed whether or not the join succeeded; the list file stays in the
  // working folder.
  for (const auto& p : segment_paths) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  if (!joined) {
    std::error_code ec;
    // A failed join removes its partial output, so no ".part" file is left beside the output.
    fs::remove(partial, ec);
    return std::unexpected(joined.error());
  }
  {
    std::error_code ec;
    // The rename replaces any file at the output path. Until now only the partial file was
    // written, so the output appears whole or not at all.
    fs::rename(partial, output, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      return std::unexpected("Failed to move the export to the output path: " + ec.message());
    }
  }
  emit_export_done(app, total, total);
  return ExportResult{output_path, total_seconds};
}

}  // namespace velmora::video_export
