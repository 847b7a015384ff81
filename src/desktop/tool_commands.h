// The bodies of the commands of the tool settings screen, tools_status and tool_test (both run as tasks), and
// media_read, which the chat calls to show a saved media file.
#pragma once

#include "desktop/command_args.h"

Outcome cmd_tools_status(const Args& args);
Outcome cmd_tool_test(const Args& args);
Outcome cmd_media_read(const Args& args);
