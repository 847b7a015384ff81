// The bodies of the commands of the tool settings screen: tools_status and tool_test (both run as tasks).
#pragma once

#include "desktop/command_args.h"

Outcome cmd_tools_status(const Args& args);
Outcome cmd_tool_test(const Args& args);
