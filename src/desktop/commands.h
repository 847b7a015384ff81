// The bodies of the application commands, one function per command name. The dispatcher reads "core"
// before calling a body that takes it; a body reads its own JSON arguments through Args.
#pragma once

#include "desktop/command_args.h"

// Settings, secrets and application information.
Outcome cmd_app_info(const Args& args);
Outcome cmd_config_get(const Args& args);
Outcome cmd_config_set(const Args& args);
Outcome cmd_secret_status(const Args& args);
Outcome cmd_secret_set(const Args& args);
Outcome cmd_secret_delete(const Args& args);

// Sessions.
Outcome cmd_sessions_list(const Args& args);
Outcome cmd_session_create(const Args& args);
Outcome cmd_session_update(const Args& args);
Outcome cmd_session_delete(const Args& args);
Outcome cmd_session_messages(const Args& args);
Outcome cmd_session_search(const Args& args);
