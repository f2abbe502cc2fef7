// The command groups; each adds its commands to the table, in the order of
// the front end's contract.
#pragma once

#include "app/command_table.h"

namespace velmora::app {

void add_projects_commands(CommandTable& table);
void add_files_commands(CommandTable& table);
void add_frames_commands(CommandTable& table);
void add_edits_commands(CommandTable& table);
void add_engine_commands(CommandTable& table);
void add_analysis_commands(CommandTable& table);
void add_export_commands(CommandTable& table);
void add_window_commands(CommandTable& table);

}  // namespace velmora::app
