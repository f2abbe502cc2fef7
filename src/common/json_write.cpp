/*
 * Serializes a Json tree with one recursive write that appends to a single output string; the
 * indent width picks the layout, with dump_json passing -1 for compact and dump_json_pretty
 * passing 2. Strings pass through write_string, which first repairs invalid UTF-8, and doubles
 * pass through format_f64_json, so NaN and infinities come out as null. sort_keys reorders object
 * members before writing, and f32_value turns a float into a double whose shortest text matches
 * the float's.
 */
#include "common/json_write.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/numbers.h"

namespace velmora {
namespace {

using ObjectVector = Json::object_t::Container;

void write_string(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string text = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  out.push_back('"');
  for (char ch : text) {
    // Read as unsigned so bytes above 0x7F compare as large values, not negative ones, and never
    // fall into the c < 0x20 branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// A negative indent means compact output with no line breaks or spaces. Otherwise a line break is
// followed by indent*depth spaces, so indent 2 at depth 3 gives six spaces.
void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// depth is the nesting level of v. Children are written at depth+1 and the closing bracket at
// depth, so in pretty output the bracket lines up with the line that opened it.
void write(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += fmt::format("{}", v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += fmt::format("{}", v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_f64_json(v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    // Binary payloads become a JSON array of decimal byte values on one line, whatever the indent.
    case Json::value_t::binary: {
      const auto& bytes = v.get_binary();
      out.push_back('[');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        out += fmt::format("{}", bytes[i]);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      out.push_back('[');
      // An empty container closes at once, so pretty output shows [] or {} rather than a bracket
      // on a line of its own.
      if (items.empty()) {
        out.push_back(']');
        return;
      }
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        newline(out, indent, depth + 1);
        write(out, items[i], indent, depth + 1);
      }
      newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      // Going through the underlying container walks members in stored order, which is insertion
      // order unless sort_keys has reordered them.
      const auto& members = static_cast<const ObjectVector&>(v.get_ref<const Json::object_t&>());
      out.push_back('{');
      if (members.empty()) {
        out.push_back('}');
        return;
      }
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        write_string(out, key);
        out += indent < 0 ? ":" : ": ";
        write(out, member, indent, depth + 1);
      }
      newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string dump_json(const Json& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

std::string dump_json_pretty(const Json& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

// Arrays keep their element order, but each element is sorted recursively. The argument is taken
// by value and returned, so callers move a tree in and get the reordered tree back.
Json sort_keys(Json value) {
  if (value.is_array()) {
    for (Json& item : value.get_ref<Json::array_t&>()) item = sort_keys(std::move(item));
  } else if (value.is_object()) {
    auto& members = static_cast<ObjectVector&>(value.get_ref<Json::object_t&>());
    // The keys are const inside the map: rebuild it in order.
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Keys are compared with std::string's operator<, which orders by unsigned byte value.
    // stable_sort keeps equal keys in their original relative order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    ObjectVector sorted;
    sorted.reserve(members.size());
    for (std::size_t i : order)
      sorted.emplace_back(members[i].first, sort_keys(std::move(members[i].second)));
    // The old members were moved from while sorted was built, so the container is emptied and
    // refilled from sorted.
    members.clear();
    for (auto& m : sorted) members.emplace_back(m.first, std::move(m.second));
  }
  return value;
}

// Prints the float in its shortest form and reads that text back as a double, so 0.1f prints "0.1"
// and becomes the double 0.1. Non-finite values skip the round trip, and if to_chars fails, the
// plain widened value is kept.
double f32_value(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double out = static_cast<double>(value);
  if (ec == std::errc()) std::from_chars(buf, end, out);
  return out;
}

}  // namespace velmora
