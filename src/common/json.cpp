/*
 * Parses text into an ordered nlohmann DOM and turns values into error texts and typed results.
 * parse_json first rejects a byte-order mark and masks stray NUL bytes, then drives the library's
 * SAX parser with DomBuilder. DomBuilder appends object members straight into their vector, so
 * repeated keys survive, and it stops at a fixed nesting depth. When parsing fails,
 * describe_parse_error and the small scanners beside it map the library's message and position to
 * a line and column text. The read_* functions convert one value with range checks, and
 * RecordReader maps keys to readers through field(). Its run() then visits members in key order
 * and flags repeats, and seen() is asked afterwards.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/numbers.h"

namespace velmora {
namespace {

// Deepest nesting accepted: the 128th open bracket fails, as serde_json does.
constexpr std::size_t kMaxDepth = 127;

using ObjectVector = Json::object_t::Container;

// Builds an ordered_json DOM from SAX events, keeping repeated keys.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  // Set by put when the stack is empty, so it holds the top-level value and is moved out by
  // parse_json on success.
  Json root;
  // Set by open when a container would nest too deep; open just returns false, so parse_error
  // records nothing and only this flag tells parse_json why parsing stopped.
  bool depth_exceeded = false;
  bool failed = false;
  // The three error fields are copied from parse_error for describe_parse_error, which matches on
  // substrings of error_text and maps error_id 406 to "number out of range".
  std::size_t error_position = 0;
  std::string error_text;
  int error_id = 0;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override {
    // Non-negative literals arrive as unsigned, so a signed zero is "-0",
    // which is a floating point number.
    if (v == 0) return add(Json(-0.0));
    return add(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t& token) override {
    // The lexer falls back to a float when errno is set after strtoull, and a
    // signal handler (JavaScriptCore's garbage collector stops threads with
    // one) may leave errno set: an integer token that fits is an integer.
    if (token.find_first_of(".eE") == string_t::npos) {
      // Example: "123" goes through the unsigned branch to number_unsigned(123), and "-5" through
      // the signed branch to number_integer(-5). "18446744073709551616" overflows u64, so ec is
      // not success and the float path below handles it.
      const char* first = token.data();
      const char* last = first + token.size();
      if (token.starts_with('-')) {
        number_integer_t i = 0;
        auto [end, ec] = std::from_chars(first, last, i);
        if (ec == std::errc() && end == last) return number_integer(i);
      } else {
        number_unsigned_t u = 0;
        auto [end, ec] = std::from_chars(first, last, u);
        if (ec == std::errc() && end == last) return number_unsigned(u);
      }
    }
    // The lexer converts with strtod after swapping '.' for the locale's decimal
    // point; convert the token again without any locale so a locale change on
    // another thread cannot alter the value.
    std::string text = token;
    // Every character other than digits, signs and exponent letters becomes '.', so whatever
    // stands where the decimal point was is read as '.' by from_chars.
    for (char& c : text)
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E')) c = '.';
    double exact = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // If from_chars fails or stops early, for example result_out_of_range on "1e400", the lexer's
    // value v is kept.
    if (ec == std::errc() && end == text.data() + text.size()) v = exact;
    return add(Json(v));
  }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  // The key waits here until the next value event; put moves it into the member, so each key is
  // used once.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  // Pops the container open pushed; after the outermost close the stack is empty and the value
  // lives in root.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Returning false stops the parser; the recorded fields are read only when parsing fails.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    failed = true;
    error_position = position;
    error_text = ex.what();
    error_id = ex.id;
    return false;
  }

 private:
  // Value callbacks always return true, so only open and parse_error can stop parsing.
  bool add(Json value) {
    put(std::move(value));
    return true;
  }
  // Returns where the value now lives so open can push it. Pointers on stack_ stay valid because
  // only the innermost open container gets new elements, and its parent's vector does not grow
  // until it is closed.
  Json* put(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      auto& array = parent->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    // Push into the member vector directly: ordered_map's own insert would drop
    // a repeated key, and readers must see it to reject it.
    auto& members = static_cast<ObjectVector&>(parent->get_ref<Json::object_t&>());
    // Example: {"a":1,"a":2} ends up with two members both keyed "a", which RecordReader::run
    // later reports as a duplicate field.
    members.emplace_back(std::move(pending_key_), std::move(value));
    return &members.back().second;
  }
  bool open(Json container) {
    // The check runs before the push, so with 127 containers already open the 128th open bracket
    // is refused.
    if (stack_.size() >= kMaxDepth) {
      depth_exceeded = true;
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }

  // Pointers to the containers still open, with the innermost last; they point into root or into
  // elements of their parents.
  std::vector<Json*> stack_;
  // Key of the member whose value comes next; emptied by the move in put.
  std::string pending_key_;
};

// line is 1-based and column counts the bytes before the index on its line, so it is 0 at a line's
// start.
struct Position {
  std::size_t line;
  std::size_t column;
};

// serde_json's position of byte index i: the line holding it, and the number
// of bytes before i on that line.
Position position_of_index(std::string_view text, std::size_t i) {
  i = std::min(i, text.size());
  std::size_t line = 1, start = 0;
  for (std::size_t k = 0; k < i; ++k) {
    if (text[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return {line, i - start};
}

// Produces "<what> at line L column C" for a byte index; callers pass index + 1 to point at the
// character itself.
std::string at(std::string_view what, std::string_view text, std::size_t index) {
  Position p = position_of_index(text, index);
  return fmt::format("{} at line {} column {}", what, p.line, p.column);
}

// Characters that can belong to a literal or number token, used to walk back over one.
bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '+' || c == '-' || c == '.';
}

// Start index of the complete token that ends at `last` (inclusive).
std::size_t token_start(std::string_view text, std::size_t last) {
  if (last >= text.size()) return text.size();
  // A backslash-escaped quote is skipped: an odd run of backslashes before a quote means it is
  // escaped, so the scan goes on to earlier quotes.
  if (text[last] == '"' && last > 0) {
    // A complete string literal: find its opening quote (not escaped).
    for (std::size_t k = last; k-- > 0;) {
      if (text[k] != '"') continue;
      std::size_t slashes = 0;
      while (k > slashes && text[k - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return k;
    }
    // No unescaped opening quote was found before it, so the quote stands alone as the token.
    return last;
  }
  std::size_t k = last;
  while (k > 0 && is_token_char(text[k]) && is_token_char(text[k - 1])) --k;
  return k;
}

// Returns 0 when the text is empty or all whitespace.
char last_significant(std::string_view text) {
  for (std::size_t k = text.size(); k-- > 0;) {
    char c = text[k];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index of the first character after the (valid) first value and its whitespace.
std::size_t trailing_index(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size() && is_space(text[k])) ++k;
  if (k >= text.size()) return k;
  const char c = text[k];
  // A string or container is skipped with a depth counter; brackets inside strings do not count,
  // and a backslash skips the escaped byte. Example: "\"ab\" x" stops after the closing quote at
  // 4, then skips the space, giving 5.
  if (c == '"' || c == '[' || c == '{') {
    std::size_t depth = 0;
    bool in_string = false;
    for (; k < text.size(); ++k) {
      const char d = text[k];
      if (in_string) {
        if (d == '\\') ++k;
        else if (d == '"') {
          in_string = false;
          if (depth == 0) {
            ++k;
            break;
          }
        }
        continue;
      }
      if (d == '"') in_string = true;
      else if (d == '[' || d == '{') ++depth;
      else if ((d == ']' || d == '}') && --depth == 0) {
        ++k;
        break;
      }
    }
  } else if (c == 't' || c == 'n') {
    // Literal lengths: "true" and "null" are 4 bytes and "false" is 5; only the spelling's first
    // letter is checked.
    k += 4;
  } else if (c == 'f') {
    k += 5;
  } else {
    // Anything else is taken as a number and consumed over digits, signs, '.', and exponent
    // letters.
    while (k < text.size() && ((text[k] >= '0' && text[k] <= '9') || text[k] == '-' ||
                               text[k] == '+' || text[k] == '.' || text[k] == 'e' || text[k] == 'E'))
      ++k;
  }
  while (k < text.size() && is_space(text[k])) ++k;
  // The backslash skip and the literal jumps can step past the end, so the result is clamped.
  return std::min(k, text.size());
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Checks run from most specific to least. Number overflow comes first, then trailing text, then a
// failure at the end of input, then lexer errors on a bad token, and last a complete token in the
// wrong place.
std::string describe_parse_error(std::string_view text, const DomBuilder& b) {
  const std::string_view what = b.error_text;
  const std::size_t pos = b.error_position;  // characters read, the failing one included
  const std::size_t last = pos == 0 ? 0 : pos - 1;
  // pos beyond the text means the parser wanted a character after the last one.
  const bool at_eof = pos > text.size();

  if (b.error_id == 406) return at("number out of range", text, pos);

  // Messages carrying the lexer's last-read token come from a bad token; the rest concern a
  // complete token in the wrong place.
  const bool lexer_error = contains(what, "last read:");
  // The library's position is not used here. Example: "1 2" gives trailing_index 2, reported as
  // column 3.
  if (contains(what, "; expected end of input")) return at("trailing characters", text, trailing_index(text) + 1);
  if (at_eof) {
    if (contains(what, "missing closing quote") || (lexer_error && contains(what, "invalid string")))
      return at("EOF while parsing a string", text, text.size());
    if (lexer_error) return at("EOF while parsing a value", text, text.size());
    if (contains(what, "while parsing array")) return at("EOF while parsing a list", text, text.size());
    if (contains(what, "while parsing object")) return at("EOF while parsing an object", text, text.size());
    // Falls back on the text itself when the message names no container: an input ending in '[' is
    // an unfinished list.
    if (last_significant(text) == '[') return at("EOF while parsing a list", text, text.size());
    return at("EOF while parsing a value", text, text.size());
  }
  if (lexer_error) {
    if (contains(what, "control character"))
      return at("control character (\\u0000-\\u001F) found while parsing a string", text, pos);
    if (contains(what, "surrogate")) return at("lone leading surrogate in hex escape", text, pos);
    if (contains(what, "ill-formed UTF-8")) return at("invalid unicode code point", text, pos);
    if (contains(what, "invalid string")) return at("invalid escape", text, pos);
    if (contains(what, "invalid number")) return at("invalid number", text, pos);
    // For other lexer errors, a token starting like true, false or null yields "expected ident" at
    // pos; any other token yields "expected value" at its first character.
    std::size_t start = token_start(text, last);
    char first = text[start];
    if (first == 't' || first == 'f' || first == 'n') return at("expected ident", text, pos);
    return at("expected value", text, start + 1);
  }
  // A complete token in the wrong place.
  const std::size_t start = token_start(text, last);
  const char token = text[start];
  if (contains(what, "while parsing object key"))
    return at(token == '}' ? "trailing comma" : "key must be a string", text, start + 1);
  if (contains(what, "while parsing object separator")) return at("expected `:`", text, start + 1);
  if (contains(what, "while parsing array")) return at("expected `,` or `]`", text, start + 1);
  if (contains(what, "while parsing object")) return at("expected `,` or `}`", text, start + 1);
  if (token == ']' && last_significant(text.substr(0, start)) == ',')
    return at("trailing comma", text, start + 1);
  return at("expected value", text, start + 1);
}

// Index of the first open bracket that nests deeper than kMaxDepth.
std::size_t too_deep_index(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (in_string) {
      if (c == '\\') ++k;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // Example: 128 leading '[' give index 127, which parse_json reports as column 128; brackets
      // inside strings are ignored.
      if (++depth > kMaxDepth) return k;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Index of the first NUL byte that is not inside a string literal, or npos.
// A NUL inside a string is an unescaped control character, which the lexer
// reports itself.
std::size_t nul_outside_string(std::string_view text) {
  // Input without any NUL needs no scan.
  if (text.find('\0') == std::string_view::npos) return std::string_view::npos;
  bool in_string = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (in_string) {
      // The skip keeps an escaped quote from ending the string.
      if (c == '\\') ++k;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0') {
      return k;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  // nlohmann skips a byte-order mark; a strict reader sees a stray character.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
    return fail("expected value at line 1 column 1");
  // nlohmann's lexer takes a raw NUL for the end of the input, so "1\0x" would
  // read as 1; any other stray byte reports the error at its place.
  std::string without_nul;
  // input views either the caller's text or the patched copy; without_nul owns that copy and must
  // outlive sax_parse.
  std::string_view input = text;
  if (std::size_t nul = nul_outside_string(text); nul != std::string_view::npos) {
    without_nul.assign(text);
    // Only one byte changes, so offsets match the original. The 0x01 byte is rejected by the lexer
    // where it stands, so the error is reported at the NUL's place instead of the parse ending
    // early.
    without_nul[nul] = '\x01';
    input = without_nul;
  }
  DomBuilder builder;
  // strict=true makes the library fail on anything after the first value; comments are not
  // accepted.
  bool ok = Json::sax_parse(input.begin(), input.end(), &builder, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  // Checked before the other failures because open stops the parse without an error record; the
  // index is computed on the original text.
  if (builder.depth_exceeded) return fail(at("recursion limit exceeded", text, too_deep_index(text) + 1));
  if (!ok || builder.failed) {
    if (!builder.failed) return fail("expected value at line 1 column 1");
    return fail(describe_parse_error(text, builder));
  }
  // On success the DOM keeps repeated keys in source order.
  return std::move(builder.root);
}

std::string debug_quote(std::string_view text) {
  // The decoder below reads lead bytes without checking continuation bytes, so it relies on valid
  // holding whole UTF-8 sequences.
  std::string valid = lossy_utf8(text);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < valid.size()) {
    const unsigned char b = static_cast<unsigned char>(valid[i]);
    // Decode one code point.
    std::uint32_t cp;
    std::size_t len;
    // Lead byte sets the length. Example: "é" is C3 A9; 0xC3 gives cp 0x03 and len 2, then (0x03
    // << 6) | 0x29 = 0xE9.
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      len = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default: {
        // Control and invisible formatting characters are shown by their code.
        const bool hidden = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD ||
                            cp == 0x61C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
                            (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
                            (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF ||
                            (cp >= 0xFFF9 && cp <= 0xFFFB);
        if (hidden) out += fmt::format("\\u{{{:x}}}", cp);
        else out.append(valid, i, len);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = value.get<double>();
      std::string text = format_f64(d);
      // A finite value printed without a '.' gets ".0", so 3.0 reads "3.0"; non-finite texts are
      // left unchanged.
      if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
    // Binary values are described as a sequence, the same as arrays.
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // The library's discarded marker falls through to "null".
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

// The *_described variants take a ready-made description, so callers can name things that are not
// a Json value.
std::string invalid_type(const Json& value, std::string_view expected) {
  return invalid_type_described(describe_json(value), expected);
}
std::string invalid_type_described(std::string_view description, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", description, expected);
}
std::string invalid_value(const Json& value, std::string_view expected) {
  return invalid_value_described(describe_json(value), expected);
}
std::string invalid_value_described(std::string_view description, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", description, expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string unknown_variant(std::string_view value, std::string_view expected_list_text) {
  return fmt::format("unknown variant `{}`, expected {}", value, expected_list_text);
}
std::string variant_list(const std::vector<std::string_view>& variants) {
  switch (variants.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", variants[0]);
    case 2:
      return fmt::format("`{}` or `{}`", variants[0], variants[1]);
    // Example: {"a","b","c"} gives "one of `a`, `b`, `c`", with no "or" before the last one.
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", variants[i]);
      }
      return out;
    }
  }
}
std::string wrap_arg_error(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

Result<std::string> read_string(const Json& v, std::string_view expected) {
  if (!v.is_string()) return fail(invalid_type(v, expected));
  // Returns a copy of the string; any non-string, null included, is an invalid type.
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v, std::string_view expected) {
  if (!v.is_boolean()) return fail(invalid_type(v, expected));
  return v.get<bool>();
}

// All three number kinds are accepted; an integer beyond 2^53 is rounded to the nearest double.
Result<double> read_f64(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return fail(invalid_type(v, expected));
}

Result<float> read_f32(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) return static_cast<float>(v.get<double>());
  return fail(invalid_type(v, expected));
}

namespace {
// Integers: a float is the wrong type, an integer outside the range a wrong value.
template <class Int>
Result<Int> read_integer(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    // Example: read_u8 on 300 fails with "invalid value: integer `300`, expected u8".
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return fail(invalid_value(v, expected));
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      // A negative value for an unsigned target is a wrong value, not a wrong type: read_u32 on -1
      // gives "invalid value: integer `-1`, expected u32".
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max())
        return fail(invalid_value(v, expected));
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
        return fail(invalid_value(v, expected));
    }
    return static_cast<Int>(i);
  }
  // Floats land here, including "-0", which is parsed as a float, as do strings and other
  // non-numbers.
  return fail(invalid_type(v, expected));
}
}  // namespace

Result<std::int64_t> read_i64(const Json& v, std::string_view e) { return read_integer<std::int64_t>(v, e); }
Result<std::uint64_t> read_u64(const Json& v, std::string_view e) { return read_integer<std::uint64_t>(v, e); }
Result<std::int32_t> read_i32(const Json& v, std::string_view e) { return read_integer<std::int32_t>(v, e); }
Result<std::uint32_t> read_u32(const Json& v, std::string_view e) { return read_integer<std::uint32_t>(v, e); }
Result<std::uint16_t> read_u16(const Json& v, std::string_view e) { return read_integer<std::uint16_t>(v, e); }
Result<std::uint8_t> read_u8(const Json& v, std::string_view e) { return read_integer<std::uint8_t>(v, e); }
Result<std::size_t> read_usize(const Json& v, std::string_view e) { return read_integer<std::size_t>(v, e); }

RecordReader::RecordReader(const Json& value, std::string expected)
    : value_(value), expected_(std::move(expected)) {}

// Fields are kept in registration order. If a key is registered twice, run uses only the first one
// found by find_if.
RecordReader& RecordReader::field(std::string_view key, FieldReader reader) {
  fields_.push_back(Field{std::string(key), std::move(reader)});
  return *this;
}

namespace {
template <class T, class Reader>
RecordReader::FieldReader into(T& out, Reader read) {
  return [&out, read](const Json& v) -> Status {
    auto r = read(v);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
}
template <class T, class Reader>
RecordReader::FieldReader into_optional(std::optional<T>& out, Reader read) {
  // null resets out; an absent key never calls the reader, so out keeps its prior value.
  return [&out, read](const Json& v) -> Status {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto r = read(v);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
}
// Wrapping the name in a lambda resolves the overload and applies its default expected text, which
// a function pointer cannot carry.
#define VELMORA_READ(fn) [](const Json& v) { return fn(v); }
}  // namespace

RecordReader::FieldReader field_reader(std::string& o) { return into(o, VELMORA_READ(read_string)); }
RecordReader::FieldReader field_reader(bool& o) { return into(o, VELMORA_READ(read_bool)); }
RecordReader::FieldReader field_reader(double& o) { return into(o, VELMORA_READ(read_f64)); }
RecordReader::FieldReader field_reader(float& o) { return into(o, VELMORA_READ(read_f32)); }
RecordReader::FieldReader field_reader(std::int64_t& o) { return into(o, VELMORA_READ(read_i64)); }
RecordReader::FieldReader field_reader(std::uint64_t& o) { return into(o, VELMORA_READ(read_u64)); }
RecordReader::FieldReader field_reader(std::int32_t& o) { return into(o, VELMORA_READ(read_i32)); }
RecordReader::FieldReader field_reader(std::uint32_t& o) { return into(o, VELMORA_READ(read_u32)); }
// Copies any value, null included, without a check.
RecordReader::FieldReader field_reader(Json& o) {
  return [&o](const Json& v) -> Status {
    o = v;
    return {};
  };
}
RecordReader::FieldReader field_reader(std::optional<std::string>& o) { return into_optional(o, VELMORA_READ(read_string)); }
RecordReader::FieldReader field_reader(std::optional<bool>& o) { return into_optional(o, VELMORA_READ(read_bool)); }
RecordReader::FieldReader field_reader(std::optional<double>& o) { return into_optional(o, VELMORA_READ(read_f64)); }
RecordReader::FieldReader field_reader(std::optional<float>& o) { return into_optional(o, VELMORA_READ(read_f32)); }
RecordReader::FieldReader field_reader(std::optional<std::int64_t>& o) { return into_optional(o, VELMORA_READ(read_i64)); }
RecordReader::FieldReader field_reader(std::optional<std::uint64_t>& o) { return into_optional(o, VELMORA_READ(read_u64)); }
RecordReader::FieldReader field_reader(std::optional<std::int32_t>& o) { return into_optional(o, VELMORA_READ(read_i32)); }
RecordReader::FieldReader field_reader(std::optional<std::uint32_t>& o) { return into_optional(o, VELMORA_READ(read_u32)); }
#undef VELMORA_READ

// Each typed overload registers the same reader that field_reader returns for that type.
RecordReader& RecordReader::field(std::string_view k, std::string& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, bool& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, double& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, float& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::int64_t& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::uint64_t& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::int32_t& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::uint32_t& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, Json& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::optional<std::string>& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::optional<bool>& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::optional<double>& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::optional<float>& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::optional<std::int64_t>& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::optional<std::uint64_t>& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::optional<std::int32_t>& o) { return field(k, field_reader(o)); }
RecordReader& RecordReader::field(std::string_view k, std::optional<std::uint32_t>& o) { return field(k, field_reader(o)); }

Status RecordReader::run() {
  if (!value_.is_object()) return fail(invalid_type(value_, expected_));
  // The member vector is read directly so repeated keys, which parse_json keeps, are visible here.
  const auto& members = static_cast<const ObjectVector&>(value_.get_ref<const Json::object_t&>());
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::string compares bytes as unsigned char: ascending byte order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
  for (std::size_t index : order) {
    const auto& [key, member] = members[index];
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.key == key; });
    // Unregistered keys are skipped, even when repeated.
    if (it == fields_.end()) continue;
    if (it->seen) return fail(duplicate_field(key));
    it->seen = true;
    // Stops at the first failing reader; fields already read stay assigned.
    if (Status st = it->reader(member); !st) return st;
  }
  return {};
}

// Uses the first Field with the key; it gives false for an unregistered key and before run.
bool RecordReader::seen(std::string_view key) const {
  for (const Field& f : fields_)
    if (f.key == key) return f.seen;
  return false;
}

}  // namespace velmora
