/*
 * Turns captured ONNX Runtime log records into text: a flat log with severity names and a
 * condensed node-placement report. placement_report walks the records once while keeping one open
 * group. A "placed on [" line starts a group, the indented member lines after it count operators
 * in first-seen order, and any other line closes it. Records outside a group are kept only at
 * Warning severity or higher.
 */
#include "engine/diag_report.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/text.h"

namespace velmora::engine {
namespace {

// Levels 0..4 have names; any other value prints "Unknown".
std::string_view severity_name(std::uint8_t level) {
  switch (level) {
    case 0: return "Verbose";
    case 1: return "Info";
    case 2: return "Warning";
    case 3: return "Error";
    case 4: return "Fatal";
    default: return "Unknown";
  }
}

struct PlacementGroup {
  std::string header;
  std::vector<std::pair<std::string, std::uint32_t>> entries;  // first-seen order
};

std::string format_placement_counts(const PlacementGroup& group) {
  std::string out;
  for (const auto& [op, count] : group.entries) {
    if (!out.empty()) out += ", ";
    // Example: entries {Conv, 3} and {Relu, 1} give "Conv×3, Relu×1".
    out += fmt::format("{}\u00d7{}", op, count);
  }
  return out;
}

void flush_placement_group(std::optional<PlacementGroup>& group, std::vector<std::string>& lines) {
  if (!group) return;
  // A group with no members emits only its header.
  if (group->entries.empty()) {
    lines.push_back("[DIAG] " + group->header);
  } else {
    lines.push_back("[DIAG] " + group->header + ": " + format_placement_counts(*group));
  }
  group.reset();
}

// The operator of a member line ("  Conv (node_3)"), or none.
std::optional<std::string> member_operator(std::string_view message) {
  // Member lines start with two spaces. After trimming, the text before " (" must be a single
  // word: "  Conv (node_3)" gives "Conv", while "  some text" gives none.
  if (message.size() < 2 || !message.starts_with("  ")) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(message);
  std::size_t cut = trimmed.find(" (");
  std::string_view op = cut == std::string_view::npos ? trimmed : trimmed.substr(0, cut);
  if (op.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(op);
}

}  // namespace

std::string format_ort_log_lines(const std::vector<OrtLogRecord>& records) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += '\n';
    out += severity_name(records[i].severity);
    out += ' ';
    out += records[i].code_location;
    out += ' ';
    out += records[i].message;
  }
  return out;
}

std::vector<std::string> placement_report(const std::vector<OrtLogRecord>& records) {
  std::vector<std::string> lines;
  std::optional<PlacementGroup> group;
  for (const OrtLogRecord& record : records) {
    std::string_view message = record.message;
    // A new placement header closes the open group before starting its own.
    if (message.find("placed on [") != std::string_view::npos) {
      flush_placement_group(group, lines);
      group = PlacementGroup{std::string(trim_unicode_space(message)), {}};
    } else if (!group) {
      if (record.severity >= 2) {
        lines.push_back("[DIAG] ORT: " + std::string(trim_unicode_space(message)));
      }
    } else if (std::optional<std::string> op = member_operator(message)) {
      bool found = false;
      // A linear search keeps entries in first-seen order, so counts print in the order the
      // operators appear.
      for (auto& [name, count] : group->entries) {
        if (name == *op) {
          ++count;
          found = true;
          break;
        }
      }
      if (!found) group->entries.emplace_back(std::move(*op), 1);
    } else {
      // The closing line itself is dropped, even at warning severity.
      flush_placement_group(group, lines);
    }
  }
  flush_placement_group(group, lines);
  // An empty report still yields one line, so callers always have something to print.
  if (lines.empty()) lines.push_back("[DIAG] ORT logged no node placement (see ort-verbose.log)");
  return lines;
}

}  // namespace velmora::engine
