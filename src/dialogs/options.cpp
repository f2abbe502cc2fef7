/*
 * Reads the dialog commands' options from JSON into the option structs. Each record is read either
 * as an object by RecordReader or as an array by read_sequence, position by position. Field rules
 * are closures that hold a reference to the target member, so a reader fills its struct in place
 * and returns it only when every rule succeeds. Enumerations go through access_variant, which
 * turns a bare name or a one-key object into a name and an optional payload: unit variants take no
 * payload or null, and newtype and tuple variants need one. Each reader stops at its first failure
 * and returns that error.
 */
#include "dialogs/options.h"

#include <array>
#include <functional>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace velmora::dialogs {

namespace {

// One field of a record in its array form. A field with a default may be cut
// off by the end of the array; the others need an element (null included).
struct SequenceField {
  // False for a field that may be missing at the end of an array, where it keeps its default.
  bool needs_element;
  std::function<Status(const Json&)> read;
};

// Reads the elements in field order; the first failure wins, so a bad element
// is reported before a short array, and a long array only after every field
// was read.
Status read_sequence(const Json& array, std::string_view record, std::span<const SequenceField> fields) {
  // Elements beyond the field count are never read, only counted at the end.
  const std::size_t length = array.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < length) {
      if (Status st = fields[i].read(array[i]); !st) return st;
    } else if (fields[i].needs_element) {
      // For OpenDialogOptions, whose nine fields need an element at positions 0, 4 and 6, a
      // four-element array fails at i = 4 with "struct OpenDialogOptions with 9 elements".
      return fail(invalid_length(i, fmt::format("{} with {} elements", record, fields.size())));
    }
  }
  // A ten-element array for the same nine fields is rejected here with length 10, after all nine
  // fields were read successfully.
  if (length > fields.size()) return fail(invalid_length(length, "fewer elements in array"));
  return {};
}

// --- field rules ---------------------------------------------------------------

// Paths are taken byte for byte; nothing about them is checked.
auto optional_path(std::optional<std::filesystem::path>& out) {
  // The closure keeps a reference to out, so it must be run while the struct it fills still
  // exists; null clears the path.
  return [&out](const Json& v) -> Status {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_string()) return fail(invalid_type(v, "path string"));
    out = std::filesystem::path(v.get_ref<const std::string&>());
    return {};
  };
}

auto filter_list(std::vector<DialogFilter>& out) {
  return [&out](const Json& v) -> Status {
    // Checked here because read_dialog_filter_list iterates its argument without checking that it
    // is an array.
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    auto list = read_dialog_filter_list(v);
    if (!list) return fail(list.error());
    // out is assigned only after every filter was read, so a failure leaves it as it was.
    out = std::move(*list);
    return {};
  };
}

auto text_list(std::vector<std::string>& out) {
  return [&out](const Json& v) -> Status {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(v.size());
    for (const Json& element : v) {
      // Each element must be a string; the first one that is not ends the read with its error.
      auto text = read_string(element);
      if (!text) return fail(text.error());
      texts.push_back(std::move(*text));
    }
    out = std::move(texts);
    return {};
  };
}

template <class T, class Read>
auto optional_enum(std::optional<T>& out, Read read) {
  return [&out, read](const Json& v) -> Status {
    // A null value reads as none and is stored, clearing out.
    auto value = read(v);
    if (!value) return fail(value.error());
    out = *value;
    return {};
  };
}

// --- enumerations ----------------------------------------------------------------

// A variant name and its payload (none in the text form).
struct VariantAccess {
  std::string name;
  const Json* payload = nullptr;
};

// "Ok" gives the name Ok with no payload; {"OkCustom": "Go"} gives OkCustom with a payload
// pointing into v, so v must outlive the result. An empty object or one with two keys is rejected.
Result<VariantAccess> access_variant(const Json& v) {
  if (v.is_string()) return VariantAccess{v.get<std::string>(), nullptr};
  if (v.is_object()) {
    if (v.size() != 1) return fail(invalid_value_described("map", "map with a single key"));
    auto it = v.begin();
    return VariantAccess{it.key(), &it.value()};
  }
  return fail(invalid_type(v, "string or map"));
}

Status unit_payload(const Json* payload) {
  // A JSON null payload counts as unit, so {"Ok": null} reads like "Ok".
  if (payload && !payload->is_null()) return fail(invalid_type(*payload, "unit"));
  return {};
}

template <class T, std::size_t N>
Result<std::optional<T>> read_unit_enum(const Json& v, const std::array<std::string_view, N>& names,
                                        const std::array<T, N>& values) {
  // Null is none rather than an error.
  if (v.is_null()) return std::nullopt;
  auto access = access_variant(v);
  if (!access) return fail(access.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (access->name == names[i]) {
      if (Status st = unit_payload(access->payload); !st) return fail(st.error());
      return values[i];
    }
  }
  // An unknown name is reported together with every accepted name, in table order.
  return fail(unknown_variant(access->name, variant_list(std::vector<std::string_view>(names.begin(), names.end()))));
}

// The labels of a tuple variant: an array of exactly `count` texts.
Result<std::vector<std::string>> tuple_labels(const VariantAccess& access, std::size_t count) {
  const std::string expected = "tuple variant MessageDialogButtons::" + access.name;
  // The text form carries no payload, so a tuple variant written as a bare name is rejected as a
  // unit variant.
  if (!access.payload) return fail(invalid_type_described(kUnitVariant, "tuple variant"));
  const Json& payload = *access.payload;
  if (!payload.is_array()) return fail(invalid_type(payload, "tuple variant"));
  // An empty array is reported as if null had been given.
  if (payload.empty()) return fail(invalid_type_described("null", expected));
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= payload.size()) {
      // OkCancelCustom with ["Go"] fails here as invalid_length(1, "tuple variant
      // MessageDialogButtons::OkCancelCustom with 2 elements").
      return fail(invalid_length(payload.size(), fmt::format("{} with {} elements", expected, count)));
    }
    auto label = read_string(payload[i]);
    if (!label) return fail(label.error());
    labels.push_back(std::move(*label));
  }
  // A longer array is rejected only after the first count labels were read.
  if (payload.size() > count) return fail(invalid_length(payload.size(), "fewer elements in array"));
  return labels;
}

}  // namespace

Result<DialogFilter> read_dialog_filter(const Json& value) {
  DialogFilter filter;
  if (value.is_array()) {
    // In the array form both fields need an element, so only a two-element array is accepted.
    const SequenceField fields[] = {{true, field_reader(filter.name)}, {true, text_list(filter.extensions)}};
    if (Status st = read_sequence(value, "struct DialogFilter", fields); !st) return fail(st.error());
    return filter;
  }
  RecordReader reader(value, "struct DialogFilter");
  reader.field("name", filter.name);
  reader.field("extensions", text_list(filter.extensions));
  if (Status st = reader.run(); !st) return fail(st.error());
  // Both keys are required in the object form; this is checked after run, so an error inside a
  // field is reported first.
  if (!reader.seen("name")) return fail(missing_field("name"));
  if (!reader.seen("extensions")) return fail(missing_field("extensions"));
  return filter;
}

Result<std::vector<DialogFilter>> read_dialog_filter_list(const Json& elements) {
  std::vector<DialogFilter> filters;
  filters.reserve(elements.size());
  for (const Json& element : elements) {
    // An element that is neither an object nor an array is rejected before read_dialog_filter is
    // called.
    if (!element.is_object() && !element.is_array()) {
      return fail(invalid_type(element, "struct DialogFilter"));
    }
    auto filter = read_dialog_filter(element);
    if (!filter) return fail(filter.error());
    filters.push_back(std::move(*filter));
  }
  return filters;
}

Result<OpenDialogOptions> read_open_dialog_options(const Json& value) {
  OpenDialogOptions o;
  if (value.is_array()) {
    // Because position 6 needs an element, the shortest array accepted has seven elements; the
    // last two enumerations may be left out.
    const SequenceField fields[] = {
        {true, field_reader(o.title)},
        {false, filter_list(o.filters)},
        {false, field_reader(o.multiple)},
        {false, field_reader(o.directory)},
        {true, optional_path(o.default_path)},
        {false, field_reader(o.recursive)},
        {true, field_reader(o.can_create_directories)},
        {false, optional_enum(o.picker_mode, read_picker_mode)},
        {false, optional_enum(o.file_access_mode, read_file_access_mode)},
    };
    if (Status st = read_sequence(value, "struct OpenDialogOptions", fields); !st) return fail(st.error());
    return o;
  }
  // No key is checked with seen() here, unlike read_dialog_filter.
  RecordReader reader(value, "struct OpenDialogOptions");
  reader.field("title", o.title);
  reader.field("filters", filter_list(o.filters));
  reader.field("multiple", o.multiple);
  reader.field("directory", o.directory);
  reader.field("defaultPath", optional_path(o.default_path));
  reader.field("recursive", o.recursive);
  reader.field("canCreateDirectories", o.can_create_directories);
  reader.field("pickerMode", optional_enum(o.picker_mode, read_picker_mode));
  reader.field("fileAccessMode", optional_enum(o.file_access_mode, read_file_access_mode));
  if (Status st = reader.run(); !st) return fail(st.error());
  return o;
}

Result<SaveDialogOptions> read_save_dialog_options(const Json& value) {
  SaveDialogOptions o;
  if (value.is_array()) {
    // Positions 0, 2 and 3 need an element, so the array form takes exactly four elements, filters
    // included.
    const SequenceField fields[] = {
        {true, field_reader(o.title)},
        {false, filter_list(o.filters)},
        {true, optional_path(o.default_path)},
        {true, field_reader(o.can_create_directories)},
    };
    if (Status st = read_sequence(value, "struct SaveDialogOptions", fields); !st) return fail(st.error());
    return o;
  }
  // No key is checked with seen() here either.
  RecordReader reader(value, "struct SaveDialogOptions");
  reader.field("title", o.title);
  reader.field("filters", filter_list(o.filters));
  reader.field("defaultPath", optional_path(o.default_path));
  reader.field("canCreateDirectories", o.can_create_directories);
  if (Status st = reader.run(); !st) return fail(st.error());
  return o;
}

Result<MessageKind> read_message_kind(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  // ASCII lower-casing decides exactly as full Unicode lower-casing here: no
  // character outside ASCII lower-cases to a letter of "error" or "warning".
  std::string text = value.get<std::string>();
  for (char& c : text) {
    // Only ASCII A to Z change; every other byte stays as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "error") return MessageKind::Error;
  if (text == "warning") return MessageKind::Warning;
  // "WARNING" gives Warning, while "Warn" or an empty text gives Info rather than an error.
  return MessageKind::Info;
}

Result<std::optional<MessageDialogButtons>> read_message_dialog_buttons(const Json& value) {
  // Null means no button set was given.
  if (value.is_null()) return std::nullopt;
  auto access = access_variant(value);
  if (!access) return fail(access.error());
  const std::string& name = access->name;
  auto unit = [&](MessageDialogButtons set) -> Result<std::optional<MessageDialogButtons>> {
    if (Status st = unit_payload(access->payload); !st) return fail(st.error());
    return set;
  };
  // Each unit set also accepts a null payload.
  if (name == "Ok") return unit(buttons::Ok{});
  if (name == "OkCancel") return unit(buttons::OkCancel{});
  if (name == "YesNo") return unit(buttons::YesNo{});
  if (name == "YesNoCancel") return unit(buttons::YesNoCancel{});
  if (name == "OkCustom") {
    // The payload must be a single string; the bare name "OkCustom" is rejected as a unit variant.
    if (!access->payload) return fail(invalid_type_described(kUnitVariant, "newtype variant"));
    auto label = read_string(*access->payload);
    if (!label) return fail(label.error());
    return buttons::OkCustom{std::move(*label)};
  }
  if (name == "OkCancelCustom") {
    auto labels = tuple_labels(*access, 2);
    if (!labels) return fail(labels.error());
    // The labels are taken in order: ok first, then cancel.
    return buttons::OkCancelCustom{std::move((*labels)[0]), std::move((*labels)[1])};
  }
  if (name == "YesNoCancelCustom") {
    auto labels = tuple_labels(*access, 3);
    if (!labels) return fail(labels.error());
    return buttons::YesNoCancelCustom{std::move((*labels)[0]), std::move((*labels)[1]), std::move((*labels)[2])};
  }
  // Names are compared exactly, so "ok" falls through to this error.
  return fail(unknown_variant(name, variant_list({"Ok", "OkCancel", "YesNo", "YesNoCancel", "OkCustom",
                                                  "OkCancelCustom", "YesNoCancelCustom"})));
}

Result<std::optional<PickerMode>> read_picker_mode(const Json& value) {
  // Names are matched exactly and are lower case, so "Document" is rejected as an unknown variant.
  static constexpr std::array<std::string_view, 4> names{"document", "media", "image", "video"};
  static constexpr std::array<PickerMode, 4> values{PickerMode::Document, PickerMode::Media, PickerMode::Image,
                                                    PickerMode::Video};
  return read_unit_enum(value, names, values);
}

Result<std::optional<FileAccessMode>> read_file_access_mode(const Json& value) {
  static constexpr std::array<std::string_view, 2> names{"copy", "scoped"};
  // Same rules as read_picker_mode: null gives none, and a name must match exactly.
  static constexpr std::array<FileAccessMode, 2> values{FileAccessMode::Copy, FileAccessMode::Scoped};
  return read_unit_enum(value, names, values);
}

}  // namespace velmora::dialogs
