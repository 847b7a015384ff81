// The hosted cloud instance's commands: each reads its arguments and runs one body of the cloud services.
#include "cloud/cloud.h"
#include "desktop/commands.h"
#include "desktop/desktop_open.h"

namespace {
// desktop_open_path has a second, defaulted parameter, and default arguments are lost when a
// function is passed as a callback. This one-parameter form keeps the default opener.
Result<void> open_in_browser(const std::string& url) { return desktop_open_path(url); }
}  // namespace

Outcome cmd_cloud_status(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return outcome_from(cloud_status(*core));
}

Outcome cmd_cloud_checkout(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return outcome_from(cloud_checkout(*core, open_in_browser));
}

Outcome cmd_cloud_portal(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return outcome_from(cloud_portal(*core, open_in_browser));
}

Outcome cmd_cloud_move(const Args& args) {
  AppCoreRef core = TRY(args.core());
  // Takes the argument's JSON text instead of the parsed value, in which a key given twice has
  // already become one.
  const std::string text = TRY(args.raw_text("input"));
  auto input = move_input_read(text);
  // The reader gives a bare reason; refusal puts the argument and command names around it, as for
  // the other argument errors.
  if (!input) return std::unexpected(args.refusal("input", input.error()));
  return outcome_from(cloud_move(core, *input));
}

Outcome cmd_cloud_power(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string action = TRY(args.required<std::string>("action"));
  return outcome_from(cloud_power(*core, action));
}

Outcome cmd_cloud_logs(const Args& args) {
  AppCoreRef core = TRY(args.core());
  // A negative number such as -1, or a fraction, is refused here and cloud_logs is not called.
  const std::uint64_t after = TRY(args.required<std::uint64_t>("after"));
  return outcome_from(cloud_logs(*core, after));
}

Outcome cmd_cloud_set_bot(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string platform = TRY(args.required<std::string>("platform"));
  const std::string location = TRY(args.required<std::string>("location"));
  return outcome_from(cloud_set_bot(core, platform, location));
}

Outcome cmd_cloud_request_export(const Args& args) {
  AppCoreRef core = TRY(args.core());
  return outcome_from(cloud_request_export(*core));
}

Outcome cmd_cloud_pull_back(const Args& args) {
  AppCoreRef core = TRY(args.core());
  // The success value is a record that pull_back_result_json has to write, so the failure is
  // converted by hand instead of through outcome_from.
  auto result = cloud_pull_back(*core);
  if (!result) return error_outcome(std::move(result).error());
  return pull_back_result_json(*result);
}

Outcome cmd_cloud_save_export(const Args& args) {
  AppCoreRef core = TRY(args.core());
  const std::string path = TRY(args.required<std::string>("path"));
  return outcome_from(cloud_save_export(*core, path));
}
