// The setup registry, the setup run and its output readers.
#include "cli_engines/cli_setup.h"

#include <deque>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "cli_engines/cli_child.h"
#include "cli_engines/cli_programs.h"
#include "platform/locked.h"
#include "platform/process.h"
#include "platform/task.h"
#include "platform/text.h"
#include "storage/settings_store.h"

namespace {
// Both output pipes share this allowance, and the lines kept become the message of a failed step.
constexpr std::size_t kTailLines = 6;
constexpr std::size_t kMaxCodeBytes = 4096;
constexpr auto kLoginLimit = std::chrono::seconds(600);
constexpr auto kInstallLimit = std::chrono::seconds(900);
constexpr auto kReaderGrace = std::chrono::seconds(6);
constexpr const char* kClaudeInstallScript = "https://claude.ai/install.sh";
constexpr const char* kCodexInstallScript = "https://chatgpt.com/codex/install.sh";

// The entry's presence in the registry is what marks a setup as running. Its cancel token is a
// copy that shares its state with the one setup_run watches.
struct SetupEntry {
  std::shared_ptr<UniqueFd> input;  // the sign-in's standard input; none for an install
  Cancel cancel;
};

Locked<std::map<std::string, SetupEntry>>& setup_registry() {
  // Allocated once and not freed, so a setup still running while the process exits does not meet a
  // destroyed map.
  static auto* registry = new Locked<std::map<std::string, SetupEntry>>();
  return *registry;
}

void setup_emit(AppCore& core, std::string_view cli, std::string_view step, std::string_view kind, std::string_view text) {
  core.emit("cli-setup", OrderedJson{{"cli", cli}, {"step", step}, {"kind", kind}, {"text", text}});
}

// Reads one pipe's lines: cleaned, kept in the tail, sent as events, the first address of a sign-in too.
struct SetupReader {
  AppCore& core;
  std::string cli, step;
  // Shared by the stdout and stderr readers of one run, so it must outlive both and holds the last
  // lines of the two together.
  std::deque<std::string>& tail;
  LineSplitter lines{64 * 1024};
  // Each reader has its own flag, so each pipe can announce one address.
  bool url_sent = false;

  void line(std::string_view raw) {
    std::string clean = cli_line_clean(utf8_lossy(raw));
    if (clean.empty()) return;
    // The address goes out before the line that holds it, and that line still follows as an
    // ordinary event.
    if (step == "login" && !url_sent)
      if (auto url = login_url_find(clean)) {
        url_sent = true;
        setup_emit(core, cli, step, "url", *url);
      }
    tail.push_back(clean);
    while (tail.size() > kTailLines) tail.pop_front();
    setup_emit(core, cli, step, "line", clean);
  }
  void feed(std::string_view chunk) { lines.feed(chunk, [this](std::string_view l) { line(l); }); }
  void finish() { lines.finish([this](std::string_view l) { line(l); }); }
};

std::string exit_text(const ProcessExit& exit) {
  if (exit.code) return fmt::format("exit status: {}", *exit.code);
  // The name comes without its prefix, so signal 9 reads "signal: 9 (SIGKILL)"; an unknown number
  // gives null and reads "SIG?".
  const char* name = sigabbrev_np(exit.signal);
  return fmt::format("signal: {} (SIG{})", exit.signal, name ? name : "?");
}

// From the child's start to its end: the outcome of steps that ran it.
Result<void> setup_run(AppCore& core, const std::string& cli, const std::string& step, const ProcessSpec& command,
                       const Cancel& cancel) {
  auto spawned = process_spawn(command);
  if (!spawned) return fail("SETUP_FAILED", fmt::format("Could not start: {}", spawned.error().message), 500);
  ChildProcess child = std::move(*spawned);
  if (child.stdin_pipe()) {
    // Only a sign-in has this pipe. The registry entry becomes its sole owner once this block
    // ends, so erasing the entry lets the pipe go. The contains test keeps the index operator from
    // creating an entry.
    auto input = std::make_shared<UniqueFd>(std::move(child.stdin_pipe()));
    if (auto registry = setup_registry().lock(); registry && (**registry).contains(cli)) (**registry)[cli].input = input;
  }
  std::deque<std::string> tail;
  SetupReader out{core, cli, step, tail}, err{core, cli, step, tail};
  // The pump's own token: the user's cancel, or the readers' grace after the exit (a process the installer
  // left behind may hold the pipes open).
  Cancel pump_cancel = cancel.child();
  PumpOptions options;
  options.cancel = &pump_cancel;
  options.deadline = std::chrono::steady_clock::now() + (step == "login" ? kLoginLimit : kInstallLimit);
  options.on_stdout = [&](std::string_view chunk) { out.feed(chunk); };
  options.on_stderr = [&](std::string_view chunk) { err.feed(chunk); };
  std::optional<ProcessExit> exit;
  options.on_exit = [&](const ProcessExit& ended) {
    // Recorded at once, because the pump may go on reading after the exit and then be stopped by
    // the grace or the deadline.
    exit = ended;
    (void)task_spawn("setup-grace", [pump_cancel] {
      if (!pump_cancel.wait_for(kReaderGrace)) pump_cancel.cancel();
    });
  };
  PumpResult pumped = process_pump(child, options);
  // Once the exit is known, how the pump ended no longer matters: an installer that exited with 0
  // succeeds even if the grace had to cut the reading short. Only without an exit do time-out,
  // cancel and pump errors decide.
  if (!exit) {
    if (pumped.end == PumpEnd::Exited && pumped.exit) exit = pumped.exit;
    else if (pumped.end == PumpEnd::TimedOut) return fail("SETUP_TIMEOUT", "Timed out.", 504);
    else if (pumped.end == PumpEnd::Cancelled) return fail("SETUP_CANCELLED", "Cancelled.", 499);
    else return fail("SETUP_FAILED", pumped.error, 500);
  }
  pump_cancel.cancel();  // ends the grace task at once
  // Both must finish before the tail is joined and before the caller sends its closing event,
  // since they may still deliver a line.
  out.finish();
  err.finish();
  if (exit->success()) return {};
  std::string joined;
  for (const std::string& line : tail) joined += (joined.empty() ? "" : "\n") + line;
  // The program's own last words are preferred; the exit status is named only when it printed
  // nothing but blank lines.
  return fail("SETUP_FAILED", joined.empty() ? fmt::format("Exited with {}", exit_text(*exit)) : joined, 502);
}
}  // namespace

Result<std::string> cli_kind_parse(std::string_view name) {
  if (name == "claude" || name == "codex") return std::string(name);
  return fail("VALIDATION_ERROR", "Unknown CLI", 400);
}

std::string cli_line_clean(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // An escape with "[" is dropped up to its final byte, so "a", ESC, "[31mred" gives "ared", and
    // an unfinished sequence swallows the rest of the line. Any other escape loses only the escape
    // byte itself.
    if (c == 0x1B) {
      if (i + 1 < line.size() && line[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7E)) ++j;
        i = j;  // the final byte (or the end) is dropped with the sequence
      }
      continue;
    }
    // Tab is the one control character kept. Bytes from 0x80 up pass, so UTF-8 text survives.
    if ((c < 0x20 && c != '\t') || c == 0x7F) continue;
    // These controls take two bytes in UTF-8 and both must go, or a stray half would be left in
    // the text.
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      ++i;  // U+0080 to U+009F
      continue;
    }
    out += static_cast<char>(c);
  }
  std::string_view kept = out;
  std::string_view trimmed = trim(kept);
  // Only the end is cut. The trimmed view points into the same text, so the distance between the
  // starts is the indent: "  a " has indent 2 and length 1, and the first 3 bytes stay. Blank text
  // is handled apart and gives an empty line.
  return std::string(kept.substr(0, trimmed.empty() ? 0 : (trimmed.data() - kept.data()) + trimmed.size()));
}

std::optional<std::string> login_url_find(std::string_view line) {
  std::size_t start = line.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(start);
  std::size_t end = 0;
  while (end < rest.size()) {
    char c = rest[end];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '"' || c == '\'' || c == ')' ||
        c == '<' || c == '>')
      break;
    // A non-ASCII character ends the address only when it is white space: letters of any script belong to it.
    std::size_t next = end;
    // utf8_next moves next past one whole character, so the cut cannot fall inside one: U+00E9
    // stays in the address, U+00A0 ends it.
    if (is_unicode_space(utf8_next(rest, next))) break;
    end = next;
  }
  std::string url(rest.substr(0, end));
  while (!url.empty() && (url.back() == '.' || url.back() == ',' || url.back() == ';')) url.pop_back();
  // The scheme alone is 8 bytes long. A later address in the same line is not tried.
  if (url.size() <= 8) return std::nullopt;
  return url;
}

std::string cli_install_line(std::string_view script_url, std::string_view shell) {
  // Without pipefail the status would be that of the last shell, which succeeds on empty input.
  // The option is why cli_setup runs this line in bash even when the script itself goes to sh.
  return fmt::format("set -o pipefail; curl -fsSL {} | {}", script_url, shell);
}

// Blocks until the step has ended. Refusals up to and including the registry check send no event;
// after it, one "done" or "failed" event closes the run.
Result<void> cli_setup(AppCore& core, std::string_view cli_name, std::string_view step_name) {
  std::string cli = TRY(cli_kind_parse(cli_name));
  std::string step(step_name);
  if (step != "install" && step != "login") return fail("VALIDATION_ERROR", "Unknown step", 400);
  AppConfig settings = TRY(config_load(*core.db));
  const bool claude = cli == "claude";
  ProcessSpec command;
  if (step == "login") {
    auto program = cli_binary_find(cli, claude ? settings.claude_path : settings.codex_path);
    if (!program)
      return fail(claude ? "CLAUDE_NOT_INSTALLED" : "CODEX_NOT_INSTALLED", "The CLI is not installed yet.", 424);
    command = child_env_clean(*program);
    command.args = claude ? std::vector<std::string>{"auth", "login", "--claudeai"} : std::vector<std::string>{"login"};
  } else {
    command = child_env_clean("/bin/bash");
    command.args = {"-c", claude ? cli_install_line(kClaudeInstallScript, "bash") : cli_install_line(kCodexInstallScript, "sh")};
    // With no pipe there is no input in the registry, so cli_setup_input answers SETUP_NOT_RUNNING
    // during an install.
    command.in = StdioMode::Null;
  }
  if (!claude) cli_command_env_set(command, "CODEX_NON_INTERACTIVE", "1");

  Cancel cancel;
  {
    // The check and the insertion share one lock, so two callers cannot both start. The lock is
    // released before the run, or input and cancel would wait for its end, and the entry must
    // exist first because setup_run attaches the input to it.
    auto registry = TRY(setup_registry().lock());
    if (registry->contains(cli)) return fail("SETUP_RUNNING", "Already in progress.", 409);
    (*registry)[cli] = SetupEntry{nullptr, cancel};
  }
  Result<void> outcome = setup_run(core, cli, step, command, cancel);
  // Erased before the closing event, so whoever reacts to that event can start the next setup.
  if (auto registry = setup_registry().lock()) (**registry).erase(cli);
  setup_emit(core, cli, step, outcome ? "done" : "failed", outcome ? "" : outcome.error().message);
  return outcome;
}

Result<void> cli_setup_input(std::string_view cli_name, std::string_view text) {
  std::string cli = TRY(cli_kind_parse(cli_name));
  std::string_view code = trim(text);
  // Trimming comes first, so a line break at the end is fine while one inside is refused: one call
  // types exactly one line. The size limit applies to the trimmed code, and 4096 bytes still pass.
  if (code.empty() || code.size() > kMaxCodeBytes || code.find_first_of("\r\n") != std::string_view::npos)
    return fail("VALIDATION_ERROR", "Invalid code", 400);
  auto registry = TRY(setup_registry().lock());
  auto it = registry->find(cli);
  // The entry may also exist without an input, because it is registered before the child starts.
  if (it == registry->end() || !it->second.input || !*it->second.input)
    return fail("SETUP_NOT_RUNNING", "Sign-in is not running.", 409);
  std::string line = fmt::format("{}\n", code);
  if (auto wrote = pipe_write_all(it->second.input->get(), line, [] { return false; }); !wrote)
    return fail("SETUP_FAILED", wrote.error().message, 500);
  return {};
}

Result<bool> cli_setup_cancel(std::string_view cli_name) {
  std::string cli = TRY(cli_kind_parse(cli_name));
  auto registry = TRY(setup_registry().lock());
  auto it = registry->find(cli);
  if (it == registry->end()) return false;
  // This only gives the signal and returns; cli_setup removes the entry itself once the run has
  // ended.
  it->second.cancel.cancel();
  return true;
}
