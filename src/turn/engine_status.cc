// The engines_status answer and the probe of one command-line program.
#include "turn/engine_status.h"

#include <future>

#include "cli_engines/cli_programs.h"
#include "cloud/account_seam.h"
#include "models/native_engine.h"
#include "models/provider_models.h"
#include "platform/text.h"
#include "storage/provider_presets.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
constexpr auto kProbeTimeout = std::chrono::seconds(15);
// Applies to standard output and standard error separately.
constexpr std::size_t kProbeOutputLimit = 1024 * 1024;

// The defaults describe a program that could not be started. One that ended with a failing exit
// code has finished set but not success.
struct ProbeRun {
  bool finished = false;  // ended within the time-out
  bool success = false;
  std::string out, err;
};

// Runs the program with the arguments, an empty standard input and the 15-second bound.
ProbeRun probe_run(const std::filesystem::path& program, std::vector<std::string> args) {
  ProcessSpec spec = child_env_clean(program);
  spec.args = std::move(args);
  spec.in = StdioMode::Null;
  ProbeRun run;
  auto child = process_spawn(spec);
  if (!child) return run;
  // The callback writes into the string it was given by reference, so run must outlive the pump.
  // Chunks past the limit are still accepted and thrown away, so the program does not block on a
  // full pipe.
  auto keep = [](std::string& into) {
    return [&into](std::string_view chunk) {
      // With 1,048,570 bytes held, a chunk of 10 adds only its first 6.
      if (into.size() < kProbeOutputLimit) into.append(chunk.substr(0, kProbeOutputLimit - into.size()));
    };
  };
  PumpOptions options;
  options.deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  options.on_stdout = keep(run.out);
  options.on_stderr = keep(run.err);
  PumpResult pumped = process_pump(*child, options);
  run.finished = pumped.end == PumpEnd::Exited;
  run.success = run.finished && pumped.exit && pumped.exit->success();
  return run;
}
}  // namespace

// loggedIn has three states: yes, no, and not known when the probe gave no clear answer.
OrderedJson cli_status_json(const CliStatus& status) {
  OrderedJson out;
  out["installed"] = status.installed;
  out["path"] = nullable_json(status.path);
  out["version"] = nullable_json(status.version);
  out["loggedIn"] = nullable_json(status.logged_in);
  return out;
}

std::optional<bool> cli_login_json(std::string_view text) {
  // Takes the span from the first opening to the last closing brace, so text around the object
  // does no harm: `note {"loggedIn":true} end` gives true.
  std::size_t a = text.find('{');
  std::size_t b = text.rfind('}');
  if (a == std::string_view::npos || b == std::string_view::npos || b < a) return std::nullopt;
  auto value = json_parse(text.substr(a, b - a + 1));
  if (!value || !value->is_object() || !value->contains("loggedIn") || !value->at("loggedIn").is_boolean())
    return std::nullopt;
  return value->at("loggedIn").get<bool>();
}

std::optional<bool> cli_login_text(std::string_view text) {
  std::string lower = to_lower_unicode(text);
  // Must be tested first, because "not logged in" also contains "logged in".
  if (lower.find("not logged in") != std::string::npos) return false;
  if (lower.find("logged in") != std::string::npos) return true;
  return std::nullopt;
}

// Fills the status step by step, and a step that fails leaves its field unset. The two runs follow
// each other, so a program that hangs can take about 30 seconds.
CliStatus cli_probe(std::string_view name, const std::optional<std::string>& configured) {
  CliStatus status;
  auto path = cli_binary_find(name, configured);
  if (!path) return status;
  status.installed = true;
  status.path = utf8_lossy(path->string());
  ProbeRun version = probe_run(*path, {"--version"});
  if (version.success) {
    // Only the first line is used, or the whole output if it has no line break; a carriage return
    // from a Windows line ending is removed.
    std::string first = utf8_lossy(version.out.substr(0, version.out.find('\n')));
    if (first.ends_with('\r')) first.pop_back();
    std::string trimmed(trim(first));
    if (!trimmed.empty()) status.version = trimmed;
  }
  if (name != "claude" && name != "codex") return status;
  ProbeRun login = probe_run(*path, name == "claude" ? std::vector<std::string>{"auth", "status"}
                                                     : std::vector<std::string>{"login", "status"});
  // Tests finished rather than success, so a status command that exits with an error code still
  // has its output read.
  if (!login.finished) return status;
  // Both streams are searched, since the answer may come on either.
  std::string text = utf8_lossy(login.out) + "\n" + utf8_lossy(login.err);
  status.logged_in = name == "claude" ? cli_login_json(text) : cli_login_text(text);
  return status;
}

Result<OrderedJson> engines_status(AppCore& core) {
  AppConfig settings = TRY(config_load(*core.db));
  // The probes run side by side, so the wait is close to the slowest one rather than their sum.
  // They borrow settings by reference, which holds because a future from std::async waits for its
  // task when destroyed, and settings is declared before the futures.
  auto claude = std::async(std::launch::async, [&] { return cli_probe("claude", settings.claude_path); });
  auto codex = std::async(std::launch::async, [&] { return cli_probe("codex", settings.codex_path); });
  std::vector<std::future<std::optional<bool>>> probes;
  for (const ProviderPreset& preset : provider_presets())
    probes.push_back(std::async(std::launch::async, [&settings, &preset] {
      return provider_probe(preset, provider_config_get(settings.providers, preset.id));
    }));
  // A std::map, so providers appear sorted by id rather than in preset order.
  std::map<std::string, OrderedJson> providers;
  std::size_t i = 0;
  for (const ProviderPreset& preset : provider_presets()) {
    auto key_name = provider_key_name(preset.id);
    OrderedJson status;
    // A preset that has no key name reports false.
    status["key"] = key_name ? secret_store_has(*key_name) : false;
    // Futures are matched to presets by position, so both loops must walk the same list in the
    // same order.
    status["reachable"] = nullable_json(probes[i++].get());
    providers[std::string(preset.id)] = std::move(status);
  }
  OrderedJson out;
  out["claude"] = cli_status_json(claude.get());
  out["codex"] = cli_status_json(codex.get());
  out["anthropicKey"] = secret_store_has("anthropic-api-key");
  out["openaiKey"] = secret_store_has("openai-api-key");
  out["signedIn"] = auth_user_get(core).has_value();
  OrderedJson provider_map = OrderedJson::object();
  for (auto& [id, status] : providers) provider_map[id] = std::move(status);
  out["providers"] = std::move(provider_map);
  return out;
}
