/*
 * Reports whether signal-cli is installed and which account is linked, and passes installing,
 * linking and unlinking on, turning each failure into an error answer. Linking takes two calls in
 * order: the first answers with a URI, which the interface hands back to the second to obtain the
 * account.
 */
#include "desktop/signal_commands.h"

#include "desktop/commands.h"
#include "gateway/signal_bot.h"
#include "signal/signal_daemon.h"
#include "signal/signal_install.h"
#include "storage/settings_store.h"

Outcome cmd_signal_status(const Args& args) {
  AppCoreRef core = TRY(args.core());
  auto config = config_load(*core->db);
  if (!config) return error_outcome(std::move(config).error());
  const std::optional<std::string> version = signal_installed_version(core->data_dir);
  // Both the program and its version must be found. A version without a program still appears in
  // the answer, but with "installed" false.
  const bool installed = signal_cli_locate(core->data_dir).has_value() && version.has_value();
  return OrderedJson{{"installed", installed},
                     {"version", nullable_json(version)},
                     {"installing", signal_installing()},
                     {"account", nullable_json(config->signal.account)}};
}

Outcome cmd_signal_install(const Args& args) {
  AppCoreRef core = TRY(args.core());
  auto version = signal_install_async(core);
  if (!version) return error_outcome(std::move(version).error());
  return OrderedJson(*version);
}

Outcome cmd_signal_link_start(const Args& args) {
  AppCoreRef core = TRY(args.core());
  auto uri = signal_link_start_async(core);
  if (!uri) return error_outcome(std::move(uri).error());
  return OrderedJson(*uri);
}

Outcome cmd_signal_link_finish(const Args& args) {
  AppCoreRef core = TRY(args.core());
  // This is the text that cmd_signal_link_start answered with; a call without it ends here, before
  // any linking work.
  const std::string uri = TRY(args.required<std::string>("uri"));
  auto account = signal_link_finish_async(core, uri);
  if (!account) return error_outcome(std::move(account).error());
  return OrderedJson{{"account", *account}};
}

Outcome cmd_signal_unlink(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return null_outcome(signal_unlink_async(core));
}
