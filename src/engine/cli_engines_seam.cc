// The command-line engines before their programs are driven: neither program counts as found, so the
// fallback skips them and a direct run answers the not-installed error.
#include "engine/cli_engines.h"

bool cli_engine_id(std::string_view engine_id) { return engine_id == "claude-code" || engine_id == "codex"; }

bool cli_engine_ready(std::string_view, const AppConfig&) { return false; }

Result<std::string> cli_engine_run(AppCore&, const RunContext&, const Session& session, const AppConfig&,
                                   const Agent&, std::string_view) {
  if (session.engine == "codex")
    return fail("CODEX_NOT_INSTALLED", "Codex CLI is not installed. Install it, run `codex login`, then try again.",
                424);
  return fail("CLAUDE_NOT_INSTALLED",
              "Claude Code is not installed. Install it, run `claude` once to sign in, then try again.", 424);
}
