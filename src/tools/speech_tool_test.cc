/*
 * Checks the speech tool with real child processes and a fake HTTP server in place of OpenAI. The
 * local cases use the installed espeak-ng, or a shell script in the one folder on PATH that
 * records its arguments for the test to read back. Results are judged by their exact text and by
 * the files left in the media folder. PATH, the stored key and the endpoint live outside the test
 * core, so the tests that change them also put them back.
 */
#include "tools/speech_tool.h"

#include <gtest/gtest.h>

#include "support/error_of.h"
#include <sys/stat.h>

#include <fstream>

#include "platform/endpoints.h"
#include "storage/secret_store.h"
#include "support/fake_http_server.h"
#include "support/test_core.h"
#include "tools/media_files.h"

namespace fs = std::filesystem;

namespace {
// Binary mode keeps the bytes as written; a file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Sets PATH for one test and puts it back afterwards.
struct PathFor {
  std::string old;
  // The old value is copied before setenv replaces it, as the pointer from getenv may not outlive
  // that call.
  explicit PathFor(const std::string& path) : old(std::getenv("PATH") ? std::getenv("PATH") : "") { ::setenv("PATH", path.c_str(), 1); }
  ~PathFor() { ::setenv("PATH", old.c_str(), 1); }
};

// A stand-in "espeak" that records its arguments and writes a small file where "-w" says, or fails.
fs::path fake_espeak(const fs::path& dir, std::string_view body) {
  fs::create_directories(dir);
  const fs::path script = dir / "espeak";
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // runs. Arguments go one per line, and each run replaces the record of the last. PATH holds only
  // this folder, so the body has to make do with shell builtins.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir / "args").string() << "\n" << body << "\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

fs::path media_of(const std::string& result) {
  auto path = media_first_path(result);
  return path ? fs::path(*path) : fs::path();
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  // With the error code a missing folder gives an empty list instead of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}
}  // namespace

TEST(SpeechTool, LanguageGuess) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  } cases[] = {
      {"Hello there", std::nullopt},
      {"안녕하세요", "ko"},
      {"日本語のテキスト", "ja"},       // three kanji, five kana
      {"日本語漢字です", "zh"},          // five kanji, two kana
      {"กข कख", "th"},                  // a tie goes to the later script
      {"নমস্কার", "bn"},
  };
  for (const Case& c : cases) EXPECT_EQ(speech_language_guess(c.text), c.code) << c.text;
}

TEST(SpeechTool, SpeaksWithEspeakNgIntoAPlayableWav) {
  if (!program_find_on_path("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
  TestCore t;
  AppConfig config = app_config_default();
  Cancel cancel;
  auto spoken = speech_tool_run(*t.core, config, Json{{"text", "  Hello from the speech test.  "}}, std::nullopt, cancel);
  ASSERT_TRUE(spoken) << spoken.error();
  const fs::path wav = media_of(*spoken);
  EXPECT_EQ(*spoken, "Saved speech (espeak-ng) to " + wav.string() + "\nMEDIA: " + wav.string());
  EXPECT_EQ(wav.parent_path(), t.core->workspace_dir / "media");
  EXPECT_EQ(files_in(wav.parent_path()), std::vector<fs::path>{wav.filename()}) << "the text file stayed";
  if (auto sox = program_find_on_path("sox")) {
    std::string out;
    auto child = process_spawn(ProcessSpec{.program = sox->string(), .args = {"--i", "-t", wav.string()}});
    ASSERT_TRUE(child);
    process_pump(*child, PumpOptions{.on_stdout = [&](std::string_view c) { out.append(c); }});
    EXPECT_EQ(out, "wav\n") << "sox does not read the file as WAV";
  }
  EXPECT_EQ(error_of(speech_tool_run(*t.core, config, Json{{"text", " \n "}}, std::nullopt, cancel)), "text is required");
  EXPECT_EQ(error_of(speech_tool_run(*t.core, config, Json{{"text", std::string(4001, 'a')}}, std::nullopt, cancel)),
            "Keep text under 4000 characters; split longer text into parts");
}

TEST(SpeechTool, ChoosesTheVoiceAndReportsTheProgramByName) {
  TestCore t;
  const fs::path bin = t.dir.path() / "bin";
  AppConfig config = app_config_default();
  config.tools.speech_provider = "openai";  // without a key: spoken locally all the same
  Cancel cancel;
  PathFor path(bin.string());
  // The bin folder does not exist yet, so neither espeak-ng nor espeak is found.
  EXPECT_EQ(error_of(speech_tool_run(*t.core, config, Json{{"text", "hi"}}, std::nullopt, cancel)),
            "No speech engine was found. Install espeak-ng (for example `sudo apt install espeak-ng`) or add an OpenAI key in Settings → Tools.");
  // The loop writes to the argument that follows -w, so the run leaves an audio file that is not
  // empty.
  fake_espeak(bin, "for a in \"$@\"; do [ \"$prev\" = -w ] && printf RIFF > \"$a\"; prev=\"$a\"; done");
  const std::string workdir = (t.dir.path() / "project").string();
  fs::create_directories(workdir);
  // The voice of three spaces is trimmed to nothing, so the text decides: its five Hangul
  // syllables give "-v ko".
  auto spoken = speech_tool_run(*t.core, config, Json{{"text", "안녕하세요"}, {"voice", "   "}}, workdir, cancel);
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_TRUE(spoken->starts_with("Saved speech (espeak) to " + workdir + "/kestrova-media/speech-")) << *spoken;
  std::string args = slurp(bin / "args");
  EXPECT_TRUE(args.starts_with("-f\n" + workdir + "/kestrova-media/speech-text-")) << args;
  EXPECT_TRUE(args.ends_with(".wav\n-v\nko\n")) << args;

  // A named voice wins over the guess and is trimmed. The call after it names none and has Latin
  // text, so no -v follows the wav path.
  ASSERT_TRUE(speech_tool_run(*t.core, config, Json{{"text", "plain"}, {"voice", " en-gb "}}, std::nullopt, cancel));
  EXPECT_TRUE(slurp(bin / "args").ends_with("-v\nen-gb\n"));
  ASSERT_TRUE(speech_tool_run(*t.core, config, Json{{"text", "plain"}}, std::nullopt, cancel));
  EXPECT_TRUE(slurp(bin / "args").ends_with(".wav\n"));

  // The byte 0xFF is never valid in UTF-8, so the message must come back with U+FFFD, the bytes EF
  // BF BD, in its place.
  fake_espeak(bin, "echo 'unknown voice \xff' >&2; exit 1");
  EXPECT_EQ(error_of(speech_tool_run(*t.core, config, Json{{"text", "plain"}}, std::nullopt, cancel)),
            "espeak failed: unknown voice \xEF\xBF\xBD");
  // The workspace folder served both the call that found no engine and the one whose program
  // failed, so both ways of cleaning up are checked here.
  for (const fs::path& name : files_in(t.core->workspace_dir / "media"))
    EXPECT_FALSE(name.string().starts_with("speech-text-")) << "a text file stayed after a failure: " << name;
}

TEST(SpeechTool, ASlowProgramIsStoppedByTheLimitOrTheCancel) {
  // A sleep of 30 seconds outlasts both the 200 ms limit and the 100 ms wait before the cancel, so
  // the program does not end by itself first.
  ProcessSpec sleeper{.program = "/bin/sleep", .args = {"30"}};
  Cancel cancel;
  EXPECT_EQ(error_of(speech_command_run(sleeper, "espeak-ng", std::chrono::milliseconds(200), cancel)),
            "espeak-ng took too long");
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  // The limit of 60 seconds is longer than the sleep, so it cannot be what stops this run.
  EXPECT_EQ(error_of(speech_command_run(sleeper, "espeak-ng", std::chrono::seconds(60), cancel)), "Cancelled");
  // A std::thread destroyed while still joinable ends the process; this one also holds the cancel
  // by reference.
  canceller.join();
  // Fails at process_spawn, before any output is pumped. It takes a fresh Cancel because the other
  // one is already set.
  EXPECT_EQ(error_of(speech_command_run(ProcessSpec{.program = "/nonexistent/espeak"}, "espeak", std::chrono::seconds(5), Cancel())),
            "Could not start espeak: No such file or directory");
}

TEST(SpeechTool, OpenAiSpeech) {
  TestCore t;
  FakeHttpServer server;
  endpoint_override("openai", server.base_url() + "/v1");
  ASSERT_TRUE(secret_store_set("media-openai-key", "sk-media"));
  server.route("POST", "/v1/audio/speech", [](const httplib::Request& req, httplib::Response& res) {
    auto body = json_parse(req.body).value_or(Json());
    if (body["input"] == "fail json") {
      res.status = 400;
      res.set_content(R"({"error":{"message":"Bad voice"}})", "application/json");
    } else if (body["input"] == "fail html") {
      res.status = 502;
      res.set_content("<html>bad gateway</html>", "text/html");
    } else {
      res.set_content("ID3mp3bytes", "audio/mpeg");
    }
  });
  AppConfig config = app_config_default();
  config.tools.speech_provider = "openai";
  Cancel cancel;
  auto spoken = speech_tool_run(*t.core, config, Json{{"text", " Hi "}, {"voice", "  "}, {"instructions", " \t"}}, std::nullopt, cancel);
  ASSERT_TRUE(spoken) << spoken.error();
  const fs::path mp3 = media_of(*spoken);
  EXPECT_EQ(*spoken, "Saved speech (OpenAI gpt-4o-mini-tts) to " + mp3.string() + "\nMEDIA: " + mp3.string());
  EXPECT_EQ(slurp(mp3), "ID3mp3bytes");
  const RecordedRequest sent = server.requests().back();
  EXPECT_EQ(sent.header("authorization").value_or(""), "Bearer sk-media");
  // The text arrives trimmed, and the blank instructions leave no key in the body.
  EXPECT_EQ(json_parse(sent.body).value_or(Json()),
            (Json{{"input", "Hi"}, {"model", "gpt-4o-mini-tts"}, {"response_format", "mp3"}, {"voice", "  "}}));
  EXPECT_EQ(error_of(speech_tool_run(*t.core, config, Json{{"text", "fail json"}}, std::nullopt, cancel)),
            "OpenAI speech answered HTTP 400 Bad voice");
  // The HTML body holds no JSON message, so the error ends with the status and the space after it.
  EXPECT_EQ(error_of(speech_tool_run(*t.core, config, Json{{"text", "fail html"}}, std::nullopt, cancel)),
            "OpenAI speech answered HTTP 502 ");
  secret_store_delete("media-openai-key");
  endpoint_override("openai", "https://api.openai.com/v1");
}
