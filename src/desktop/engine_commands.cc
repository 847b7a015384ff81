// The engine set-up commands: which engines are ready, a provider's model list, and installing and signing
// in the command-line programs.
#include "cli_engines/cli_setup.h"
#include "desktop/commands.h"
#include "models/provider_models.h"
#include "turn/engine_status.h"

Outcome cmd_engines_status(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return outcome_from(engines_status(*core));
}

// The state is asked for before the argument, so a call lacking both is refused for the state.
Outcome cmd_provider_models(const Args& args) {
  AppCoreRef core = TRY(args.core());
  std::string provider = TRY(args.required<std::string>("provider"));
  auto models = provider_models(*core, provider);
  // A failure becomes the error answer here; on success the list itself is turned into JSON.
  if (!models) return error_outcome(models.error());
  return OrderedJson(*models);
}

// Arguments are read in order and the first bad one ends the call, so cli_setup runs only with
// both texts present.
Outcome cmd_cli_setup(const Args& args) {
  AppCoreRef core = TRY(args.core());
  std::string cli = TRY(args.required<std::string>("cli"));
  std::string step = TRY(args.required<std::string>("step"));
  return outcome_from(cli_setup(*core, cli, step));
}

// Takes no core: the program's name alone tells cli_setup_input where the text belongs.
Outcome cmd_cli_setup_input(const Args& args) {
  std::string cli = TRY(args.required<std::string>("cli"));
  std::string text = TRY(args.required<std::string>("text"));
  return outcome_from(cli_setup_input(cli, text));
}

Outcome cmd_cli_setup_cancel(const Args& args) {
  std::string cli = TRY(args.required<std::string>("cli"));
  auto cancelled = cli_setup_cancel(cli);
  if (!cancelled) return error_outcome(cancelled.error());
  return OrderedJson(*cancelled);
}
