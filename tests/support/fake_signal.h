// The signal-cli stand-in (fake_signal_cli.py) placed in a data folder, and the files through which a test
// steers it and reads what it was sent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"

struct FakeSignal {
  std::filesystem::path data_dir;

  // Copies the fake to signal/cli/{subfolder}/signal-cli (mode 0755) and writes its start script.
  static FakeSignal install(const std::filesystem::path& data_dir, const Json& script = Json::object(),
                            const std::string& subfolder = "");
  // The fake program's own file.
  static std::filesystem::path program_source();
  // Replaces the start script read by the next daemon start.
  void script(const Json& script) const;
  // Appends one cue for the running fake.
  void cue(const Json& cue) const;
  // The request lines it received so far, parsed.
  std::vector<Json> requests() const;
  // Waits (bounded) until at least `count` requests arrived.
  std::vector<Json> wait_requests(std::size_t count) const;
  // The arguments of its latest start; empty before any.
  std::vector<std::string> args() const;
  // The process id of its latest start; -1 before any.
  pid_t pid() const;
  std::filesystem::path folder() const { return data_dir / "signal" / "fake"; }
};
