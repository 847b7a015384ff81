// The shell tool in the foreground: one command line through bash (else sh) in the working folder, under a
// time-out and the run's cancellation, its output clipped to what a model can take in.
//
// Only the parts of the output that the clip can show are kept while the command runs (its first and
// last 64 KiB of each stream), so a command that prints gigabytes costs no more memory than one that
// prints a page. A time-out or a cancel kills the command's whole process group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/process.h"
#include "tools/tools.h"

inline constexpr std::size_t kShellClipBytes = 30000;

// bash -lc (sh -lc when there is no /bin/bash) with the command line; streams, folder and environment are
// left to the caller.
ProcessSpec shell_command_build(std::string_view command);
// The time-out of a call: 120000 ms when "timeout_ms" is absent, else at least 1000 and at most 600000.
std::uint64_t shell_timeout_ms(const Json& input);
// Text over 30000 bytes becomes its first 20000 and last 10000 bytes around a line telling how much was
// left out.
std::string shell_output_clip(std::string_view text);
ToolOutput shell_run(std::string_view command, std::uint64_t timeout_ms, const std::optional<std::string>& workdir,
                     const Cancel& cancel);

// The parts of one output stream a clip can need: all of it while it is small, else its head and tail.
// White space at the end of the stream is not kept (the text drops it), so the tail always ends with
// the stream's last other byte.
class OutputCapture {
 public:
  static constexpr std::size_t kKeep = 64 * 1024;
  void append(std::string_view chunk);
  // The whole stream when complete; otherwise its head, then `dropped` unknown bytes, then its tail.
  const std::string& head() const { return head_; }
  const std::string& tail() const { return tail_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  // Keeps `chunk` after `skipped` bytes of white space whose text was not kept.
  void keep(std::string_view chunk, std::uint64_t skipped);
  void keep_raw(std::string_view chunk);
  void blank_hold(std::string_view blank);
  std::string head_;
  std::string tail_;
  std::uint64_t dropped_ = 0;
  // White space at the end of what arrived so far (its last bytes), after `blank_dropped_` more of it.
  std::string blank_held_;
  std::uint64_t blank_dropped_ = 0;
};

// The tool's text from the two captured streams: stdout without trailing white space, then a "[stderr]"
// section, "(no output)" when both are blank; clipped as shell_output_clip does.
std::string shell_output_text(const OutputCapture& out, const OutputCapture& err);
