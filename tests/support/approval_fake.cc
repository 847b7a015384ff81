#include "support/approval_fake.h"

#include "engine/approval.h"

// Lets the tests link while the engine's approval wait is not in the tree; the engine's own definition
// takes precedence once it is. It asks nobody and approves nothing.
[[gnu::weak]] bool approval_wait(AppCore&, const RunContext&, std::string_view, std::string_view) { return false; }

ToolExecOptions ApprovalFake::options() {
  return ToolExecOptions{[this](AppCore&, const RunContext& ctx, std::string_view tool, std::string_view text) {
    asked.emplace_back(std::string(tool), std::string(text));
    return ctx.interactive && answer;
  }};
}
