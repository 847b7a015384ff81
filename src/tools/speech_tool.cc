/*
 * Turns a text into an audio file and answers with a line saying where it was saved. The entry
 * point trims and checks the text, picks the media folder, then hands over to OpenAI over HTTP or
 * to a local espeak program; a failed request is not tried again locally. The local way passes the
 * text through a temporary file and runs the program under a time limit and the caller's cancel.
 * Failures travel back as the error text of the ToolText.
 */
#include "tools/speech_tool.h"

#include <fmt/format.h>

#include "platform/endpoints.h"
#include "platform/http_client.h"
#include "platform/json_fields.h"
#include "platform/text.h"
#include "tools/media_choice.h"
#include "tools/media_files.h"

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kTextLimit = 4000;
constexpr std::size_t kErrorChars = 400;
constexpr std::size_t kKeptOutput = 64 * 1024;  // of each stream: enough for any message we show

struct ScriptRange {
  char32_t from, to;
  std::string_view code;
};
// The ranges do not overlap, so a character counts for one script at most. The order matters: on
// equal counts the later entry wins, so two kana and two kanji give "zh".
constexpr ScriptRange kScripts[] = {
    {0xAC00, 0xD7A3, "ko"}, {0x3040, 0x30FF, "ja"}, {0x0900, 0x097F, "hi"},
    {0x0E00, 0x0E7F, "th"}, {0x4E00, 0x9FFF, "zh"}, {0x0980, 0x09FF, "bn"},
};

// Fills the string up to kKeptOutput and drops the rest: with 65000 bytes held, a chunk of 1000
// adds its first 536. The cut may fall inside a UTF-8 character, so readers pass the result
// through utf8_lossy.
void keep(std::string& into, std::string_view chunk) {
  if (into.size() < kKeptOutput) into.append(chunk.substr(0, kKeptOutput - into.size()));
}

ToolText speak_openai(const AppConfig& config, const std::string& key, const std::string& text, const Json& input,
                      const fs::path& dir, const Cancel& cancel) {
  Json body = {{"model", config.tools.speech_model},
               {"voice", input.is_object() && input.contains("voice") && input["voice"].is_string() ? input["voice"]
                                                                                                    : Json(config.tools.speech_voice)},
               {"input", text},
               {"response_format", "mp3"}};
  // Blank instructions are left out of the body; others go as given, since trim serves only the
  // test.
  if (auto instructions = json_raw_str_arg(input, "instructions"); instructions && !trim(*instructions).empty())
    body["instructions"] = *instructions;
  auto client = media_http_client();
  if (!client) return std::unexpected(client.error().message);
  HttpRequest request{.method = "POST",
                      .url = endpoint_url("openai") + "/audio/speech",
                      .headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                      .body = json_dump(body),
                      .timeout_ms = kMediaRequestTimeoutMs};
  auto answer = http_send(*client, request, &cancel);
  if (!answer) return std::unexpected(fmt::format("OpenAI speech: {}", answer.error().message));
  if (answer->status < 200 || answer->status > 299) {
    // An error body need not be JSON: an HTML page gives no message, and then only the status is
    // told.
    const Json parsed = json_parse(answer->body).value_or(Json());
    std::string message;
    if (parsed.is_object() && parsed.contains("error")) message = json_str_arg(parsed["error"], "message");
    return std::unexpected(fmt::format("OpenAI speech answered HTTP {} {}", answer->status, message));
  }
  // The path is asked for only after a 2xx answer, so a refused request leaves no audio file
  // behind.
  auto path = media_file_path(dir, "speech", "mp3");
  if (!path) return std::unexpected(path.error());
  if (auto written = media_file_write(*path, answer->body); !written) return std::unexpected(written.error());
  return fmt::format("Saved speech (OpenAI {}) to {}\n{}", config.tools.speech_model, path->string(), media_line(*path));
}

// The text goes to the program by file (-f), so neither its length nor a leading dash can upset
// the command line. Once that file has a path, each way out of the method removes it.
ToolText speak_locally(const std::string& text, const Json& input, const fs::path& dir, const Cancel& cancel) {
  auto text_file = media_file_path(dir, "speech-text", "txt");
  if (!text_file) return std::unexpected(text_file.error());
  std::error_code ignored;
  if (auto written = media_file_write(*text_file, text); !written) {
    fs::remove(*text_file, ignored);
    return std::unexpected(written.error());
  }
  std::string label = "espeak-ng";
  auto program = program_find_on_path(label);
  // The assignment inside the call moves the label too, so later messages name the program that
  // ran.
  if (!program) program = program_find_on_path(label = "espeak");
  if (!program) {
    fs::remove(*text_file, ignored);
    return std::unexpected(
        "No speech engine was found. Install espeak-ng (for example `sudo apt install espeak-ng`) or add an OpenAI key in Settings → Tools.");
  }
  auto audio = media_file_path(dir, "speech", "wav");
  if (!audio) {
    fs::remove(*text_file, ignored);
    return std::unexpected(audio.error());
  }
  ProcessSpec spec{.program = program->string(), .args = {"-f", text_file->string(), "-w", audio->string()}};
  // A blank voice counts as none, so the guess applies; without a guess either, -v is left out.
  const std::string voice(trim(json_str_arg(input, "voice")));
  if (!voice.empty()) {
    spec.args.insert(spec.args.end(), {"-v", voice});
  } else if (auto language = speech_language_guess(text)) {
    spec.args.insert(spec.args.end(), {"-v", *language});
  }
  ToolText ran = speech_command_run(spec, label, kSpeechProgramLimit, cancel);
  fs::remove(*text_file, ignored);
  if (!ran) {
    // On an error file_size gives the largest value, not 0, so a missing file is not taken for an
    // empty one.
    if (fs::file_size(*audio, ignored) == 0) fs::remove(*audio, ignored);  // the program never wrote to it
    return ran;
  }
  return fmt::format("Saved speech ({}) to {}\n{}", label, audio->string(), media_line(*audio));
}
}  // namespace

std::optional<std::string> speech_language_guess(std::string_view text) {
  std::size_t counts[std::size(kScripts)] = {};
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8_next(text, i);
    for (std::size_t k = 0; k < std::size(kScripts); ++k)
      if (cp >= kScripts[k].from && cp <= kScripts[k].to) {
        ++counts[k];
        break;
      }
  }
  std::optional<std::size_t> best;
  // The >= lets a later script take a tie: "กข कख" counts 2 for "hi" and 2 for "th", and "th"
  // replaces "hi".
  for (std::size_t k = 0; k < std::size(kScripts); ++k)
    if (counts[k] > 0 && (!best || counts[k] >= counts[*best])) best = k;
  if (!best) return std::nullopt;
  return std::string(kScripts[*best].code);
}

ToolText speech_command_run(const ProcessSpec& given, std::string_view label, std::chrono::milliseconds limit,
                            const Cancel& cancel) {
  ProcessSpec spec = given;
  // Replaces whatever the caller set for the streams: null input keeps a program from waiting for
  // typing, and the pipes feed the two output strings.
  spec.in = StdioMode::Null;
  spec.out = StdioMode::Pipe;
  spec.err = StdioMode::Pipe;
  auto child = process_spawn(spec);
  if (!child) return std::unexpected(fmt::format("Could not start {}: {}", label, child.error().message));
  std::string out, err;
  PumpResult result = process_pump(*child, PumpOptions{.cancel = &cancel,
                                                       .deadline = std::chrono::steady_clock::now() + limit,
                                                       .on_stdout = [&](std::string_view c) { keep(out, c); },
                                                       .on_stderr = [&](std::string_view c) { keep(err, c); }});
  switch (result.end) {
    case PumpEnd::TimedOut: return std::unexpected(fmt::format("{} took too long", label));
    case PumpEnd::Cancelled: return std::unexpected("Cancelled");
    case PumpEnd::Failed: return std::unexpected(fmt::format("{} failed: {}", label, result.error));
    case PumpEnd::Exited: break;
  }
  // A normal end still needs a successful exit status. The error output is made valid UTF-8 before
  // it is cut, so kErrorChars counts whole characters.
  if (!result.exit || !result.exit->success())
    return std::unexpected(fmt::format("{} failed: {}", label, trim(truncate_chars(utf8_lossy(err), kErrorChars))));
  return std::string(trim(utf8_lossy(out)));
}

ToolText speech_tool_run(AppCore& core, const AppConfig& config, const Json& input, const std::optional<std::string>& workdir,
                         const Cancel& cancel) {
  const std::string text(trim(json_str_arg(input, "text")));
  if (text.empty()) return std::unexpected("text is required");
  // Counts characters after trimming, not bytes: 4000 Hangul syllables pass though they take 12000
  // bytes, and 4001 are refused.
  if (char_count(text) > kTextLimit)
    return std::unexpected(fmt::format("Keep text under {} characters; split longer text into parts", kTextLimit));
  const fs::path dir = media_dir(core.workspace_dir, workdir);
  auto key = media_openai_key(config.openai.base_url);
  // OpenAI needs both the setting and a key; with either missing the text is spoken locally.
  if (config.tools.speech_provider == "openai" && key) return speak_openai(config, *key, text, input, dir, cancel);
  return speak_locally(text, input, dir, cancel);
}
