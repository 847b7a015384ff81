// The Signal commands of the Bots screen: installation status, installing signal-cli, linking the user's
// Signal account as a device and unlinking it.
#pragma once

#include "desktop/command_args.h"

Outcome cmd_signal_status(const Args& args);
Outcome cmd_signal_install(const Args& args);
Outcome cmd_signal_link_start(const Args& args);
Outcome cmd_signal_link_finish(const Args& args);
Outcome cmd_signal_unlink(const Args& args);
