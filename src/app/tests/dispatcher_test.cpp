// The dispatcher's observable texts, driven through dispatch_command with a
// real application handle (temporary folders), a real store connection and a
// responder that records how the call was settled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/reply.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "common/json.h"
#include "common/json_write.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "store/db_state.h"
#include "app/tests/dispatch_call.h"
#include "support/temp_dir.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::CallRecorder;
using test_support::Outcome;

// The result of one call through DispatcherTest::call. known is whether the table had the name.
// outcome is empty for unknown names and for calls not settled in time. caller is the test thread,
// for comparison with the thread that settled the call.
struct Dispatched {
  bool known = false;
  std::optional<Outcome> outcome;
  std::thread::id caller;
};

// Each test gets fresh data and cache folders under its own temporary directory. The store is only
// registered when a test asks for it, so tests can also see the missing-state path.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "cache");
    app_ = std::make_shared<shell::App>(
        shell::AppPaths{root_ / "data", root_ / "cache", root_ / "resources"});
  }
  // Drops the fixture's reference to the application before the members, including the temporary
  // directory, are destroyed.
  void TearDown() override { app_.reset(); }

  // Opens and migrates a database file in the data folder and hands it to the application as
  // shared state. A failed open stops the test through ASSERT_TRUE.
  void register_store() {
    auto connection = store::open_and_migrate(root_ / "data" / "velmora.db");
    ASSERT_TRUE(connection) << connection.error();
    app_->manage(std::make_shared<store::DbState>(std::move(*connection)));
  }

  // Builds the invocation on the test thread, so that thread is the recorder's creator. With a
  // table, the call goes through that table instead of the application's own command table.
  Dispatched call(const std::string& name, shell::Payload payload,
                  const CommandTable* table = nullptr) {
    CallRecorder recorder;
    Dispatched d;
    d.caller = std::this_thread::get_id();
    auto inv = test_support::make_invocation(app_, name, std::move(payload), recorder);
    d.known = table ? dispatch_command(*table, std::move(inv)) : dispatch_command(std::move(inv));
    // This is marked only after dispatch_command has returned. A responder running on another
    // thread waits for it, while one running inline on this thread sees returned still false.
    recorder.mark_returned();
    // Only known commands are waited for, so an unknown name does not cost the 10-second default
    // wait.
    if (d.known) d.outcome = recorder.wait();
    return d;
  }

  // Text that fails to parse fails the expectation but still dispatches, with a null payload.
  Dispatched call_json(const std::string& name, std::string_view payload_text) {
    auto payload = parse_json(payload_text);
    EXPECT_TRUE(payload) << payload_text;
    return call(name, payload ? *payload : Json());
  }

  test_support::TempDir tmp_;
  // This member needs tmp_ to be built first, so tmp_ must stay declared above it.
  const fs::path root_ = tmp_.path();
  std::shared_ptr<shell::App> app_;
};

// A call that got past the argument reading: resolved, or rejected by the
// command itself (its subsystem may still be waiting to land).
bool reached_command(const Outcome& o) {
  // Only the "invalid args " prefix counts as an argument failure. Every other rejection, such as
  // the channel-reference or missing-state texts, counts as reached.
  return o.ok || !o.text.starts_with("invalid args ");
}

TEST_F(DispatcherTest, UnknownAndNearMissNamesAreNotCommands) {
  // Names are matched exactly: case, spacing, a trailing underscore or newline, a truncated
  // prefix, the empty string, and other shells' names are all unknown.
  for (const char* name : {"Get_projects", "get_projects ", " get_projects", "getProjects",
                           "get_project_", "get_", "", "open", "save", "message",
                           "plugin:dialog|open", "GET_PROJECTS", "get_projects\n"}) {
    Dispatched d = call(name, Json::object());
    EXPECT_FALSE(d.known) << '"' << name << '"';
  }
}

TEST_F(DispatcherTest, EveryCommandOfTheContractIsThere) {
  const std::vector<std::string> expected = {
      "get_projects", "get_project", "create_project", "update_project_name",
      "update_project_status", "update_project_results", "update_project_video_path",
      "delete_project", "reset_project_analysis", "wipe_all_data",
      "import_video", "copy_file_to_workspace", "get_thumbnail", "save_thumbnail", "get_preview",
      "save_preview", "get_logs", "save_logs", "get_timing", "save_timing",
      "get_frame_results", "get_last_frame_index", "save_frame_result", "save_frame_results",
      "get_edit_data", "init_edit_source", "save_edit_intervals", "reset_edit_intervals",
      "get_poi", "save_poi",
      "analysis_engine_info", "analysis_engine_selection_set", "analysis_engine_selection_get",
      "analysis_benchmark", "analysis_prepare",
      "analysis_start", "analysis_stop", "analysis_journal_clear", "analysis_recover",
      "export_trimmed_video",
      "close_window", "minimize_window", "toggle_maximize_window", "reveal_in_folder",
      "notify_if_unfocused", "set_landscape_lock", "haptic_tick", "haptic_prepare"};
  // Checks the list itself, so an edit to it is noticed. names() is compared in order, so the
  // table's order is part of the contract.
  ASSERT_EQ(expected.size(), 48u);
  EXPECT_EQ(command_table().names(), expected);

  // Only these six are expected to run as tasks; every other command of the contract must run
  // inline.
  const std::vector<std::string> tasks = {"save_frame_results", "analysis_engine_selection_get",
                                          "analysis_benchmark", "analysis_prepare",
                                          "analysis_recover", "export_trimmed_video"};
  for (const auto& name : expected) {
    const CommandEntry* entry = command_table().find(name);
    ASSERT_NE(entry, nullptr) << name;
    bool is_task = std::find(tasks.begin(), tasks.end(), name) != tasks.end();
    EXPECT_EQ(entry->runs == Runs::task, is_task) << name;
    // The bounds are the lengths of the shortest and longest names: "get_poi" has 7 characters and
    // "analysis_engine_selection_get" has 29.
    EXPECT_GE(name.size(), 7u);
    EXPECT_LE(name.size(), 29u);
  }
  // Only this command's join-error prefix is pinned here.
  EXPECT_EQ(command_table().find("export_trimmed_video")->join_error_prefix,
            "Export task join error: ");
}

// The state lookup fails before any payload key is read, so even an empty object gets the state
// text and not a missing-key text.
TEST_F(DispatcherTest, MissingDbStateIsReportedBeforeThePayload) {
  // No store registered: the injected state is the first argument.
  for (const char* name : {"get_projects", "get_project", "save_poi"}) {
    Dispatched d = call(name, Json::object());
    ASSERT_TRUE(d.known && d.outcome) << name;
    EXPECT_FALSE(d.outcome->ok);
    EXPECT_EQ(d.outcome->text,
              std::string("state not registered for key `state` of command `") + name +
                  "`: the shared state has not been registered with the shell");
  }
}

// A run request with every required field.
#define kRequest                                                                              \
  R"({"videoPath":"/v.mp4","startTime":0,"startFrame":0,"targetFps":10,"durationSec":1,)"  \
  R"("drawPreview":false,"cropOnlyWithRoi":false,"idleSampling":false,"idleWindowSec":1,)" \
  R"("idleStride":1,"idleIgnoreStatic":false,"idleKeepAliveSec":1,"idleHitMinConf":0.5})"

struct TextCase {
  const char* command;
  const char* payload;  // JSON text
  const char* rejection;  // nullptr: the call reaches the command
};

// With the store registered, each case either gets its exact rejection text or must reach the
// command.
TEST_F(DispatcherTest, ArgumentTexts) {
  register_store();
  // Integer bounds: 9223372036854775808 is one above the largest i64 and is rejected.
  // -9223372036854775808 is the smallest i64 and is accepted. 18446744073709551615 is the largest
  // u64 and is accepted. -1 is rejected for u64. 12.0 is rejected as an integer although its value
  // is whole. For a duplicated key, the last value decides. A non-object payload has no keys, so
  // it passes commands with no required keys and fails the first required one.
  const std::vector<TextCase> cases = {
      // missing keys and wrong types
      {"get_project", "{}",
       "invalid args `id` for command `get_project`: command get_project missing required key id"},
      {"get_project", R"({"id":null})",
       "invalid args `id` for command `get_project`: invalid type: null, expected a string"},
      {"get_project", R"({"id":5})",
       "invalid args `id` for command `get_project`: invalid type: integer `5`, expected a string"},
      {"get_project", R"({"Id":"a"})",
       "invalid args `id` for command `get_project`: command get_project missing required key id"},
      {"save_frame_result",
       R"({"projectId":"p","frameIndex":12.0,"timestamp":0,"hasBall":true})",
       "invalid args `frameIndex` for command `save_frame_result`: invalid type: floating point "
       "`12.0`, expected i64"},
      {"save_frame_result",
       R"({"projectId":"p","frameIndex":9223372036854775808,"timestamp":0,"hasBall":true})",
       "invalid args `frameIndex` for command `save_frame_result`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"save_frame_result",
       R"({"projectId":"p","frameIndex":-9223372036854775808,"timestamp":0,"hasBall":true})",
       nullptr},
      {"save_frame_result",
       R"({"projectId":"p","frameIndex":1,"timestamp":"0","hasBall":true})",
       "invalid args `timestamp` for command `save_frame_result`: invalid type: string \"0\", "
       "expected f64"},
      {"save_frame_result", R"({"projectId":"p","frameIndex":1,"timestamp":0,"hasBall":1})",
       "invalid args `hasBall` for command `save_frame_result`: invalid type: integer `1`, "
       "expected a boolean"},
      {"analysis_stop", R"({"runId":-1})",
       "invalid args `runId` for command `analysis_stop`: invalid value: integer `-1`, expected "
       "u64"},
      {"analysis_stop", R"({"runId":1.5})",
       "invalid args `runId` for command `analysis_stop`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"analysis_stop", R"({"runId":"1"})",
       "invalid args `runId` for command `analysis_stop`: invalid type: string \"1\", expected "
       "u64"},
      {"analysis_stop", R"({"runId":18446744073709551615})", nullptr},
      {"analysis_stop", R"({"runId":0})", nullptr},
      // optional arguments: absent and null are both none; a wrong type still fails
      {"save_frame_result", R"({"projectId":"p","frameIndex":1,"timestamp":0.5,"hasBall":false})",
       nullptr},
      {"save_frame_result",
       R"({"projectId":"p","frameIndex":1,"timestamp":0.5,"hasBall":false,"conf":null,)"
       R"("posX":null,"posY":null,"detectionsJson":null,"previewB64":null})",
       nullptr},
      {"save_frame_result",
       R"({"projectId":"p","frameIndex":1,"timestamp":0.5,"hasBall":false,"conf":"x"})",
       "invalid args `conf` for command `save_frame_result`: invalid type: string \"x\", expected "
       "f64"},
      {"save_frame_result",
       R"({"projectId":"p","frameIndex":1,"timestamp":0.5,"hasBall":false,"previewB64":3})",
       "invalid args `previewB64` for command `save_frame_result`: invalid type: integer `3`, "
       "expected a string"},
      // declared order: the first failing argument wins
      {"save_poi", R"({"id":"p","x":1,"y":2,"width":3})",
       "invalid args `height` for command `save_poi`: command save_poi missing required key height"},
      {"save_poi", R"({"id":"p","x":"1","y":2})",
       "invalid args `x` for command `save_poi`: invalid type: string \"1\", expected f64"},
      {"save_poi", R"({"height":1,"width":1,"y":1,"x":1})",
       "invalid args `id` for command `save_poi`: command save_poi missing required key id"},
      // numbers: an integer is a number
      {"update_project_status", R"({"id":"p","status":"done","progress":1})", nullptr},
      {"update_project_status", R"({"id":"p","status":"done","progress":true})",
       "invalid args `progress` for command `update_project_status`: invalid type: boolean "
       "`true`, expected f64"},
      // unknown keys, and keys named like an injected argument, are ignored
      {"get_project", R"({"id":"a","extra":[1,2],"state":0,"app":null})", nullptr},
      {"get_projects", R"({"whatever":1})", nullptr},
      // a key given twice counts with its last value
      {"get_project", R"({"id":5,"id":"a"})", nullptr},
      // payloads that are not objects have no keys
      {"get_projects", "[1,2]", nullptr},
      {"get_projects", "\"x\"", nullptr},
      {"get_projects", "null", nullptr},
      {"haptic_tick", "42", nullptr},
      {"get_project", R"(["a"])",
       "invalid args `id` for command `get_project`: command get_project missing required key id"},
      {"get_project", R"("id")",
       "invalid args `id` for command `get_project`: command get_project missing required key id"},
      {"analysis_stop", "null",
       "invalid args `runId` for command `analysis_stop`: command analysis_stop missing required "
       "key runId"},
      {"save_frame_result", R"([null,null])",
       "invalid args `projectId` for command `save_frame_result`: command save_frame_result "
       "missing required key projectId"},
      // JSON values take anything, null included, but must be present
      {"analysis_engine_selection_set", R"({"record":null})", nullptr},
      {"analysis_engine_selection_set", "{}",
       "invalid args `record` for command `analysis_engine_selection_set`: command "
       "analysis_engine_selection_set missing required key record"},
      {"set_landscape_lock", R"({"locked":"yes"})",
       "invalid args `locked` for command `set_landscape_lock`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"notify_if_unfocused", R"({"title":"t"})",
       "invalid args `body` for command `notify_if_unfocused`: command notify_if_unfocused "
       "missing required key body"},
      // message channels: a text first (wrapped), then the shell's reference check (not)
      {"analysis_start", R"({"request":)" kRequest R"(,"onEvent":5})",
       "invalid args `onEvent` for command `analysis_start`: invalid type: integer `5`, expected "
       "a string"},
      {"analysis_start", R"({"request":)" kRequest R"(,"onEvent":"chan"})",
       "invalid channel reference `chan`, expected a string of the form `__CHANNEL__:<id>`"},
      {"analysis_start", R"({"request":)" kRequest R"(})",
       "invalid args `onEvent` for command `analysis_start`: command analysis_start missing "
       "required key onEvent"},
      {"analysis_start", R"({"onEvent":"__CHANNEL__:1"})",
       "invalid args `request` for command `analysis_start`: command analysis_start missing "
       "required key request"},
      // a record's own reader's text is wrapped like any other
      {"analysis_start", R"({"request":{},"onEvent":"__CHANNEL__:1"})",
       "invalid args `request` for command `analysis_start`: missing field `videoPath`"},
      // window commands need the calling window
      {"close_window", "{}",
       "command close_window: the calling web view is not a window's own web view"},
  };
  // Every case shares one application and store. SCOPED_TRACE puts the command and payload in any
  // failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    Dispatched d = call_json(c.command, c.payload);
    ASSERT_TRUE(d.known);
    ASSERT_TRUE(d.outcome) << "never settled";
    // The whole rejection text is compared, so any wording change in argument reading shows up
    // here.
    if (c.rejection) {
      EXPECT_FALSE(d.outcome->ok);
      EXPECT_EQ(d.outcome->text, c.rejection);
    } else {
      // With no rejection expected, the command may still refuse for its own reasons (for example,
      // project "p" may not exist). Only getting past argument reading is checked.
      EXPECT_TRUE(reached_command(*d.outcome)) << d.outcome->text;
    }
  }
}

// A std::string payload is the bytes form of a call. A command only rejects it when it has a
// payload argument to read.
TEST_F(DispatcherTest, BytesPayloadFailsTheFirstPayloadArgumentOnly) {
  register_store();
  // The explicit length keeps both bytes in the string.
  Dispatched d = call("get_project", std::string("\x01\x02", 2));
  ASSERT_TRUE(d.known && d.outcome);
  EXPECT_EQ(d.outcome->text,
            "invalid args `id` for command `get_project`: command get_project expected a value "
            "for key id but the IPC call used a bytes payload");

  // No payload argument: the bytes are never looked at.
  Dispatched none = call("get_projects", std::string("raw"));
  ASSERT_TRUE(none.known && none.outcome);
  EXPECT_TRUE(reached_command(*none.outcome)) << none.outcome->text;

  // Optional arguments fail on bytes too: there is no value to call absent.
  Dispatched task = call("export_trimmed_video", std::string("raw"));
  ASSERT_TRUE(task.known && task.outcome);
  EXPECT_EQ(task.outcome->text,
            "invalid args `projectId` for command `export_trimmed_video`: command "
            "export_trimmed_video expected a value for key projectId but the IPC call used a "
            "bytes payload");
}

// No store is registered here. So save_frame_results gets past its task dispatch and reports the
// missing state from the task, like the argument errors of the other task commands.
TEST_F(DispatcherTest, TasksReturnAtOnceAndRejectArgumentErrorsFromTheTask) {
  struct Case {
    const char* command;
    const char* payload;
    const char* rejection;
  };
  const std::vector<Case> cases = {
      {"export_trimmed_video", R"({"projectId":"p","outputPath":"/tmp/o.mp4","selectedIndices":[1,-2]})",
       "invalid args `selectedIndices` for command `export_trimmed_video`: invalid value: integer "
       "`-2`, expected u64"},
      {"export_trimmed_video", R"({"projectId":"p","outputPath":"/tmp/o.mp4","selectedIndices":[0,1.5]})",
       "invalid args `selectedIndices` for command `export_trimmed_video`: invalid type: floating "
       "point `1.5`, expected u64"},
      {"export_trimmed_video", R"({"projectId":"p","outputPath":"/tmp/o.mp4","selectedIndices":{}})",
       "invalid args `selectedIndices` for command `export_trimmed_video`: invalid type: map, "
       "expected a sequence"},
      {"export_trimmed_video", R"({"projectId":"p"})",
       "invalid args `outputPath` for command `export_trimmed_video`: command "
       "export_trimmed_video missing required key outputPath"},
      {"export_trimmed_video", R"({"projectId":"p","outputPath":"o","selectedIndices":null})",
       nullptr},
      {"export_trimmed_video", R"({"projectId":"p","outputPath":"o"})", nullptr},
      {"export_trimmed_video", R"({"projectId":"p","outputPath":"o","selectedIndices":[2,0,2]})",
       nullptr},
      {"analysis_recover", "{}",
       "invalid args `projectId` for command `analysis_recover`: command analysis_recover missing "
       "required key projectId"},
      {"save_frame_results", R"({"projectId":"p"})",
       "state not registered for key `state` of command `save_frame_results`: the shared state "
       "has not been registered with the shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    Dispatched d = call_json(c.command, c.payload);
    ASSERT_TRUE(d.known);
    ASSERT_TRUE(d.outcome) << "never settled";
    // The responder on another thread blocks until mark_returned, for up to 3 seconds. A task that
    // finishes early therefore still records true; false means the dispatcher's call did not
    // return within that bound.
    EXPECT_TRUE(d.outcome->dispatch_had_returned) << "settled inside the dispatcher's call";
    // A task must settle on a thread other than the test thread that dispatched it.
    EXPECT_NE(d.outcome->thread, d.caller) << "settled on the dispatcher's thread";
    if (c.rejection) {
      EXPECT_FALSE(d.outcome->ok);
      EXPECT_EQ(d.outcome->text, c.rejection);
    } else {
      EXPECT_TRUE(reached_command(*d.outcome)) << d.outcome->text;
    }
  }
}

// A null id is rejected during argument reading on the calling thread. The responder sees it is on
// its creator's thread, does not wait, and records that dispatch had not yet returned.
TEST_F(DispatcherTest, InlineCommandsSettleInsideTheCall) {
  register_store();
  Dispatched d = call_json("get_project", R"({"id":null})");
  ASSERT_TRUE(d.known && d.outcome);
  EXPECT_FALSE(d.outcome->dispatch_had_returned);
  EXPECT_EQ(d.outcome->thread, d.caller);
}

// A private table pins how replies become JSON text and how failures and exceptions become
// rejection texts, without touching the application's table.
TEST_F(DispatcherTest, ResultsAreSerialisedAndFailuresRejectUnchanged) {
  CommandTable table;
  // An empty reply resolves the JSON text "null", the same as an empty Status.
  table.add("nothing", [](Call&) { return reply(); });
  table.add("empty_success", [](Call&) { return reply(Status{}); });
  // A failed Status rejects with its text exactly as given, with no "invalid args" wrapping.
  table.add("error_text", [](Call&) -> Reply { return reply(Status(fail("Failed to x: y"))); });
  table.add("none", [](Call&) { return reply(Result<std::optional<std::string>>(std::nullopt)); });
  // An empty string resolves as "\"\"", not as null; an empty optional does resolve as null.
  table.add("empty_text", [](Call&) { return reply(std::string()); });
  // NaN and infinity serialise as null, and 1.0 keeps its ".0", giving "[1.0,0.1,null,null]".
  table.add("numbers", [](Call&) {
    return reply(std::vector<double>{1.0, 0.1, std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity()});
  });
  // The u64 and i64 extremes must come out digit for digit, with no rounding through a double.
  table.add("u64", [](Call&) { return reply(std::numeric_limits<uint64_t>::max()); });
  table.add("i64", [](Call&) { return reply(std::numeric_limits<int64_t>::min()); });
  // The record's own serialiser decides the key order, so "z" stays ahead of "a".
  table.add("record", [](Call&) {
    struct Rec {
      std::string z;
      double a;
    };
    Result<std::vector<Rec>> rows = std::vector<Rec>{{"first", 2.0}};
    return reply(rows, [](const Rec& r) {
      Json j = Json::object();
      j["z"] = r.z;
      j["a"] = r.a;
      return j;
    });
  });
  // A thrown exception rejects as "command panicked with message" followed by the quoted what()
  // text.
  table.add("throws", [](Call&) -> Reply { throw std::runtime_error("boom"); });
  // In a task, the table's join-error prefix goes in front of "task panicked with message".
  table.add_task("task_throws", [](Call&) -> Reply { throw std::runtime_error("bang"); },
                 "Export task join error: ");
  // Reads n as an unsigned integer. If reading fails, it returns the rejection that Call
  // collected. With n = 41 it resolves "42".
  table.add_task("task_value", [](Call& c) -> Reply {
    auto n = c.unsigned_integer("n");
    if (c.failed()) return c.rejection();
    return reply(n + 1);
  });

  struct Case {
    const char* command;
    bool ok;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"nothing", true, "null"},
      {"empty_success", true, "null"},
      {"error_text", false, "Failed to x: y"},
      {"none", true, "null"},
      {"empty_text", true, "\"\""},
      {"numbers", true, "[1.0,0.1,null,null]"},
      {"u64", true, "18446744073709551615"},
      {"i64", true, "-9223372036854775808"},
      {"record", true, R"([{"z":"first","a":2.0}])"},
      {"throws", false, "command panicked with message \"boom\""},
      {"task_throws", false, "Export task join error: task panicked with message \"bang\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Dispatched d = call(c.command, Json::object(), &table);
    ASSERT_TRUE(d.known && d.outcome);
    EXPECT_EQ(d.outcome->ok, c.ok);
    EXPECT_EQ(d.outcome->text, c.text);
  }

  Dispatched v = call("task_value", Json{{"n", 41}}, &table);
  ASSERT_TRUE(v.known && v.outcome);
  EXPECT_TRUE(v.outcome->ok);
  EXPECT_EQ(v.outcome->text, "42");

  // A name missing from a custom table is unknown; there is no fallback to the application's
  // table.
  EXPECT_FALSE(call("unknown", Json::object(), &table).known);
  // Adding a name that is already in the table throws std::logic_error.
  EXPECT_THROW(table.add("nothing", [](Call&) { return reply(); }), std::logic_error);
}

// Real commands that succeed with nothing to return must resolve "null". haptic_tick is sent "[]",
// which has no keys and which it accepts.
TEST_F(DispatcherTest, EmptySuccessOfARealCommandResolvesNull) {
  for (auto [name, payload] : {std::pair{"set_landscape_lock", R"({"locked":true})"},
                               std::pair{"haptic_tick", "[]"}, std::pair{"haptic_prepare", "{}"}}) {
    Dispatched d = call_json(name, payload);
    ASSERT_TRUE(d.known && d.outcome) << name;
    EXPECT_TRUE(d.outcome->ok) << name << ": " << d.outcome->text;
    EXPECT_EQ(d.outcome->text, "null") << name;
  }
}

// A Call built from an invocation that carries only the command name. The extra arguments given to
// not_available do not appear in its text.
TEST_F(DispatcherTest, NotAvailableNamesTheCommand) {
  shell::Invocation inv;
  inv.command = "export_trimmed_video";
  Call c(inv);
  Reply r = not_available(c, 1, std::string("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command export_trimmed_video is not available yet");
}

// Eight tasks of 100 ms each. peak keeps the highest number seen running at once.
TEST_F(DispatcherTest, ManyTasksInFlightAllSettleOnce) {
  CommandTable table;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  table.add_task("slow", [&](Call&) {
    int now = ++running;
    int seen = peak.load();
    // Raises peak to now unless it is already at least that high. A failed compare_exchange_weak
    // reloads seen, so with peak 1 and now 2 the loop retries until peak is 2.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(100ms);
    --running;
    return reply();
  });
  std::vector<std::unique_ptr<CallRecorder>> recorders;
  for (int i = 0; i < 8; ++i) {
    recorders.push_back(std::make_unique<CallRecorder>());
    // Marked before dispatch, so a responder on a task thread finds returned already set and
    // records its outcome without waiting on the 3-second bound.
    recorders.back()->mark_returned();
    ASSERT_TRUE(dispatch_command(
        table, test_support::make_invocation(app_, "slow", Json::object(), *recorders.back())));
  }
  // Each recorder waits up to its 10-second default. Every task must resolve "null" exactly once.
  for (auto& r : recorders) {
    auto o = r->wait();
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->ok);
    EXPECT_EQ(o->text, "null");
  }
  // Tasks run side by side, not one after the other.
  EXPECT_GT(peak.load(), 1);
}

}  // namespace
}  // namespace velmora::app
