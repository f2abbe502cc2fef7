/*
 * Builds the plugin state and the file-dialog request fields, and turns a native message-dialog
 * answer into the command's answer and its JSON. map_message_answer consults the button set the
 * request asked for, and write_message_answer serializes what it returns.
 */
#include "dialogs/requests.h"

#include "common/json_write.h"

namespace velmora::dialogs {

std::shared_ptr<DialogHandle> new_dialog_handle(shell::App& app) {
  auto handle = std::make_shared<DialogHandle>();
  // A plain pointer: the handle does not own the app.
  handle->app = &app;
  return handle;
}

void set_starting_directory(FileDialogRequest& request, std::filesystem::path path) {
  request.starting_directory = std::move(path);
}

void add_file_filter(FileDialogRequest& request, std::string_view name, const std::vector<std::string>& extensions) {
  // Filters are appended in call order, and duplicates are kept.
  request.filters.push_back(DialogFilter{std::string(name), extensions});
}

namespace {

using Kind = MessageDialogAnswer::Kind;

MessageDialogAnswer plain(Kind kind) { return {kind, {}}; }
MessageDialogAnswer label(std::string text) { return {Kind::Custom, std::move(text)}; }

}  // namespace

MessageDialogAnswer map_message_answer(const NativeMessageAnswer& answer, const MessageDialogButtons& set) {
  // A native custom answer carries its own text and takes precedence over the set.
  if (auto* custom = std::get_if<native_answer::Custom>(&answer)) return label(custom->text);
  if (std::holds_alternative<native_answer::Yes>(answer)) {
    if (auto* s = std::get_if<buttons::YesNoCancelCustom>(&set)) return label(s->yes);
    return plain(Kind::Yes);
  }
  if (std::holds_alternative<native_answer::No>(answer)) {
    if (auto* s = std::get_if<buttons::YesNoCancelCustom>(&set)) return label(s->no);
    return plain(Kind::No);
  }
  if (std::holds_alternative<native_answer::Ok>(answer)) {
    if (auto* s = std::get_if<buttons::OkCustom>(&set)) return label(s->ok);
    if (auto* s = std::get_if<buttons::OkCancelCustom>(&set)) return label(s->ok);
    return plain(Kind::Ok);
  }
  // Cancel; OkCustom has no cancel label.
  if (auto* s = std::get_if<buttons::OkCancelCustom>(&set)) return label(s->cancel);
  if (auto* s = std::get_if<buttons::YesNoCancelCustom>(&set)) return label(s->cancel);
  return plain(Kind::Cancel);
}

std::string write_message_answer(const MessageDialogAnswer& answer) {
  switch (answer.kind) {
    case Kind::Yes:
      return dump_json(Json("Yes"));
    case Kind::No:
      return dump_json(Json("No"));
    case Kind::Ok:
      return dump_json(Json("Ok"));
    case Kind::Cancel:
      return dump_json(Json("Cancel"));
    case Kind::Custom:
      break;
  }
  // Custom writes its label as a JSON string, so any quotes in it come out escaped.
  return dump_json(Json(answer.custom));
}

// The kind is not written; only the text reaches the page.
Json dialog_error_to_string(const DialogError& error) { return Json(error.text); }

}  // namespace velmora::dialogs
