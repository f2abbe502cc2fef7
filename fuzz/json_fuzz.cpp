// The strict JSON reader and the record readers. Whatever reads must write
// back to a text that reads to the same value; a failure has a positioned
// serde-style text.
#include <string>

#include "common/json.h"
#include "common/json_write.h"
#include "fuzz/fuzz_support.h"

using namespace velmora;

namespace {

void read_as_record(const Json& value) {
  std::string text;
  bool flag = false;
  double number = 0;
  std::int64_t signed_number = 0;
  std::uint64_t unsigned_number = 0;
  std::optional<std::uint32_t> small;
  std::optional<float> single;
  Json any;
  RecordReader r(value, "struct Fuzz");
  r.field("a", text).field("b", flag).field("c", number).field("d", signed_number);
  r.field("e", unsigned_number).field("f", small).field("g", single).field("h", any);
  Status st = r.run();
  if (st && value.is_object()) {
    // Every registered key that was read holds what the document holds.
    for (const auto& [key, member] : value.items()) {
      if (key == "d") FUZZ_CHECK(member.is_number_integer() && member.get<std::int64_t>() == signed_number);
      if (key == "e") FUZZ_CHECK(member.is_number_unsigned() && member.get<std::uint64_t>() == unsigned_number);
      if (key == "b") FUZZ_CHECK(member.is_boolean() && member.get<bool>() == flag);
    }
  }
  if (!st) FUZZ_CHECK(!st.error().empty());
  for (const Json* v : {&value}) {
    auto i = read_i64(*v);
    if (i) FUZZ_CHECK(v->is_number_integer());
    auto u = read_u8(*v);
    if (u) FUZZ_CHECK(v->is_number_unsigned() && v->get<std::uint64_t>() <= 255);
    (void)read_f64(*v);
    (void)read_string(*v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Result<Json> value = parse_json(text);
  if (!value) {
    FUZZ_CHECK(value.error().find(" at line ") != std::string::npos ||
               value.error().find("column") != std::string::npos);
    return 0;
  }
  // A raw NUL is an error wherever it stands (escaped, it is "\u0000").
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  const std::string written = dump_json(*value);
  Result<Json> again = parse_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(dump_json(*again) == written);
  FUZZ_CHECK(describe_json(*again) == describe_json(*value));
  read_as_record(*value);
  if (value->is_array() && !value->empty()) read_as_record(value->front());
  return 0;
}
