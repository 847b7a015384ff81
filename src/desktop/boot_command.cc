// The interface's first screen needs the application's information, the settings, the conversations, the
// running sessions, which keys are set and the agents. Asked one by one that is six round trips through
// the page bridge before anything can be drawn; this command answers all six at once, each part exactly as
// its own command answers it.
#include "desktop/commands.h"

Outcome cmd_app_boot(const Args& args) {
  struct Part {
    const char* name;
    Outcome (*body)(const Args&);
  };
  constexpr Part kParts[] = {{"info", cmd_app_info},       {"config", cmd_config_get},
                             {"sessions", cmd_sessions_list}, {"running", cmd_run_list},
                             {"secrets", cmd_secret_status},  {"agents", cmd_agents_list}};
  OrderedJson boot = OrderedJson::object();
  for (const Part& part : kParts) {
    // A part that fails fails the whole answer with its own error, as that command would have.
    Outcome answer = part.body(args);
    if (!answer) return answer;
    boot[part.name] = std::move(*answer);
  }
  return boot;
}
