#include "tools/shell_tool.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>

#include "platform/text.h"
#include "tools/tool_args.h"

namespace {
constexpr std::uint64_t kDefaultTimeoutMs = 120'000;
constexpr std::uint64_t kMinTimeoutMs = 1'000;
constexpr std::uint64_t kMaxTimeoutMs = 600'000;
constexpr std::size_t kClipHead = 20000;
constexpr std::size_t kClipTail = 10000;

std::string_view trim_end(std::string_view text) {
  std::string_view inner = trim(text);
  if (inner.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(inner.data() - text.data()) + inner.size());
}

// A text known by its head, an unknown middle of `gap` bytes and its tail.
struct Sparse {
  std::string head;
  std::uint64_t gap = 0;
  std::string tail;
  std::uint64_t size() const { return head.size() + gap + tail.size(); }
};

Sparse stream_text(const OutputCapture& capture) {
  if (capture.dropped() == 0) return Sparse{utf8_lossy(capture.head() + capture.tail()), 0, {}};
  return Sparse{utf8_lossy(capture.head()), capture.dropped(), utf8_lossy(capture.tail())};
}

bool sparse_blank(const Sparse& s) { return s.gap == 0 && trim(s.head).empty() && trim(s.tail).empty(); }

void sparse_trim_end(Sparse& s) {
  if (s.gap == 0) {
    s.head = std::string(trim_end(s.head));
    return;
  }
  s.tail = std::string(trim_end(s.tail));
}

// The clip over a text that may have an unknown middle: head and tail come from the known ends.
std::string sparse_clip(const Sparse& s) {
  if (s.gap == 0 && s.tail.empty()) return shell_output_clip(s.head);
  std::size_t head_end = std::min(kClipHead, s.head.size());
  while (head_end > 0 && head_end < s.head.size() && utf8_continuation(s.head[head_end])) --head_end;
  std::size_t tail_start = s.tail.size() > kClipTail ? s.tail.size() - kClipTail : 0;
  while (tail_start < s.tail.size() && utf8_continuation(s.tail[tail_start])) ++tail_start;
  std::uint64_t omitted = s.size() - head_end - (s.tail.size() - tail_start);
  return fmt::format("{}\n… ({} bytes omitted) …\n{}", std::string_view(s.head).substr(0, head_end), omitted,
                     std::string_view(s.tail).substr(tail_start));
}
}  // namespace

namespace {
bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

void OutputCapture::append(std::string_view chunk) {
  std::size_t end = chunk.size();
  while (end > 0 && ascii_blank(chunk[end - 1])) --end;
  if (end > 0) {
    if (!blank_held_.empty() || blank_dropped_ > 0) {
      // Held white space that the text goes on after; the part not held lies in the unknown middle.
      keep(blank_held_, blank_dropped_);
      blank_held_.clear();
      blank_dropped_ = 0;
    }
    keep(chunk.substr(0, end), 0);
  }
  blank_hold(chunk.substr(end));
}

void OutputCapture::blank_hold(std::string_view blank) {
  // While the stream is kept whole, white space is kept like anything else (the text drops it from the
  // end); past that it is held back until something follows it, so that trailing white space never
  // pushes the real end of the output out of the kept tail.
  if (blank_held_.empty() && dropped_ == 0 && tail_.empty() && head_.size() < 2 * kKeep) {
    const std::size_t take = std::min(2 * kKeep - head_.size(), blank.size());
    head_.append(blank.substr(0, take));
    blank.remove_prefix(take);
  }
  blank_held_.append(blank);
  if (blank_held_.size() > 2 * kKeep) {
    blank_dropped_ += blank_held_.size() - kKeep;
    blank_held_.erase(0, blank_held_.size() - kKeep);
  }
}

void OutputCapture::keep(std::string_view chunk, std::uint64_t skipped) {
  if (skipped > 0) {
    // Bytes that were not kept come first: the stream is no longer whole, and what was kept of its tail
    // lies before them, in the unknown middle.
    if (dropped_ == 0 && tail_.empty()) {
      tail_ = head_.size() > kKeep ? head_.substr(kKeep) : std::string();
      head_.resize(std::min(head_.size(), kKeep));
    }
    dropped_ += tail_.size() + skipped;
    tail_.clear();
  }
  keep_raw(chunk);
}

void OutputCapture::keep_raw(std::string_view chunk) {
  if (dropped_ == 0 && tail_.empty()) {
    if (head_.size() + chunk.size() <= 2 * kKeep) {
      head_.append(chunk);
      return;
    }
    // The stream outgrows what is kept whole: the head keeps its first kKeep bytes, the rest is tail.
    if (head_.size() < kKeep) {
      std::size_t take = kKeep - head_.size();
      head_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
    } else {
      tail_ = head_.substr(kKeep);
      head_.resize(kKeep);
    }
  }
  if (chunk.size() >= kKeep) {
    // The chunk alone fills the tail: what was kept of the tail before falls into the unknown middle.
    dropped_ += tail_.size() + chunk.size() - kKeep;
    tail_.assign(chunk.substr(chunk.size() - kKeep));
    return;
  }
  tail_.append(chunk);
  if (tail_.size() > 2 * kKeep) {
    std::size_t cut = tail_.size() - kKeep;
    dropped_ += cut;
    tail_.erase(0, cut);
  }
}

ProcessSpec shell_command_build(std::string_view command) {
  struct stat st{};
  ProcessSpec spec;
  spec.program = ::stat("/bin/bash", &st) == 0 ? "/bin/bash" : "/bin/sh";
  spec.args = {"-lc", std::string(command)};
  return spec;
}

std::uint64_t shell_timeout_ms(const Json& input) {
  auto given = json_count_arg(input, "timeout_ms");
  if (!given) return kDefaultTimeoutMs;
  return std::clamp(*given, kMinTimeoutMs, kMaxTimeoutMs);
}

std::string shell_output_clip(std::string_view text) {
  if (text.size() <= kShellClipBytes) return std::string(text);
  std::size_t head_end = kClipHead;
  while (head_end > 0 && utf8_continuation(text[head_end])) --head_end;
  std::size_t tail_start = text.size() - kClipTail;
  while (tail_start < text.size() && utf8_continuation(text[tail_start])) ++tail_start;
  return fmt::format("{}\n… ({} bytes omitted) …\n{}", text.substr(0, head_end), tail_start - head_end,
                     text.substr(tail_start));
}

std::string shell_output_text(const OutputCapture& out, const OutputCapture& err) {
  Sparse text;
  Sparse so = stream_text(out), se = stream_text(err);
  if (!sparse_blank(so)) {
    sparse_trim_end(so);
    text = std::move(so);
  }
  if (!sparse_blank(se)) {
    sparse_trim_end(se);
    std::string lead = text.size() > 0 ? "\n[stderr]\n" : "[stderr]\n";
    if (text.size() == 0) {
      text = std::move(se);
      text.head = lead + text.head;
    } else if (text.gap == 0) {
      // A complete stdout and a stderr of any size: the stderr's parts follow the whole stdout.
      text.head += lead + se.head;
      text.gap = se.gap;
      text.tail = std::move(se.tail);
    } else {
      // Both ends are known from the two streams; the stderr's head joins the unknown middle.
      std::string joined = text.tail + lead + se.head;
      if (se.gap == 0) {
        text.tail = std::move(joined);
      } else {
        text.gap += joined.size() + se.gap;
        text.tail = std::move(se.tail);
      }
    }
  }
  if (text.size() == 0) return "(no output)";
  return sparse_clip(text);
}

ToolOutput shell_run(std::string_view command, std::uint64_t timeout_ms, const std::optional<std::string>& workdir,
                     const Cancel& cancel) {
  ProcessSpec spec = shell_command_build(command);
  if (workdir) spec.cwd = *workdir;
  spec.recorded = true;
  auto child = process_spawn(spec);
  if (!child) return tool_error_output(fmt::format("Failed to start {}: {}", "bash", child.error().message));
  OutputCapture out, err;
  PumpOptions options;
  options.cancel = &cancel;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  options.on_stdout = [&](std::string_view chunk) { out.append(chunk); };
  options.on_stderr = [&](std::string_view chunk) { err.append(chunk); };
  // The shell stays unreaped until its end is known, so that its id still names its group when what the
  // command left running is ended with it, however it detached.
  options.on_exit = [](const ProcessExit&) {};
  options.leave_unreaped = true;
  PumpResult result = process_pump(*child, options);
  child->kill_leftovers();
  child->wait();
  switch (result.end) {
    case PumpEnd::Cancelled:
      return tool_error_output("Cancelled");
    case PumpEnd::TimedOut:
      return tool_error_output(fmt::format("Timed out after {} s and was stopped", timeout_ms / 1000));
    case PumpEnd::Failed:
      return tool_error_output(result.error);
    case PumpEnd::Exited:
      break;
  }
  std::string text = shell_output_text(out, err);
  if (result.exit->success()) return ToolOutput{std::move(text), false};
  std::string code = result.exit->code ? std::to_string(*result.exit->code) : "signal";
  return tool_error_output(fmt::format("{}\n[exit code {}]", text, code));
}
