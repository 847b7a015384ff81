/*
 * Steers a fake signal-cli program purely through files: the test side writes fake.json and
 * appends to cues, and reads back requests.log, args.json and pid, all in one folder below the
 * data folder. Installing puts the program in a folder of its own and writes its first script. A
 * file that is not there reads as empty text, which the readers turn into an empty list or -1.
 */
#include "support/fake_signal.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

fs::path FakeSignal::program_source() { return fs::path(CORVANE_TEST_SUPPORT_DIR) / "fake_signal_cli.py"; }

FakeSignal FakeSignal::install(const fs::path& data_dir, const Json& script, const std::string& subfolder) {
  FakeSignal fake{data_dir};
  const fs::path folder = data_dir / "signal" / "cli" / subfolder;
  fs::create_directories(folder);
  fs::copy_file(program_source(), folder / "signal-cli", fs::copy_options::overwrite_existing);
  fs::permissions(folder / "signal-cli", fs::perms(0755));
  fake.script(script);
  return fake;
}

void FakeSignal::script(const Json& script) const {
  fs::create_directories(folder());
  std::ofstream(folder() / "fake.json") << json_dump(script);
}

void FakeSignal::cue(const Json& cue) const {
  fs::create_directories(folder());
  std::ofstream(folder() / "cues", std::ios::app) << json_dump(cue) + "\n";
}

std::vector<Json> FakeSignal::requests() const {
  std::vector<Json> out;
  std::istringstream lines(read_text(folder() / "requests.log"));
  // A line that does not parse, such as one still being written, is skipped.
  for (std::string line; std::getline(lines, line);)
    if (auto value = json_parse(line)) out.push_back(*value);
  return out;
}

std::vector<Json> FakeSignal::wait_requests(std::size_t count) const {
  // 200 rounds of 50 ms bound the wait at about 10 seconds; the caller then gets whatever is there
  // and must check the size.
  for (int i = 0; i < 200; ++i) {
    auto got = requests();
    if (got.size() >= count) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return requests();
}

std::vector<std::string> FakeSignal::args() const {
  auto value = json_parse(read_text(folder() / "args.json"));
  if (!value || !value->is_array()) return {};
  return value->get<std::vector<std::string>>();
}

pid_t FakeSignal::pid() const {
  const std::string text = read_text(folder() / "pid");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}
