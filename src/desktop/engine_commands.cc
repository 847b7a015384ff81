// The engine set-up commands: which engines are ready, and a provider's model list.
#include "desktop/commands.h"
#include "engine/engine_status.h"
#include "engine/provider_models.h"

Outcome cmd_engines_status(const Args& args) {
  AppCoreRef core = ARG(args.core());
  return outcome_from(engines_status(*core));
}

Outcome cmd_provider_models(const Args& args) {
  AppCoreRef core = ARG(args.core());
  std::string provider = ARG(args.required<std::string>("provider"));
  auto models = provider_models(*core, provider);
  if (!models) return outcome_from(Result<Json>(std::unexpected(models.error())));
  return OrderedJson(*models);
}
