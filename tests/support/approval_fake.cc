#include "support/approval_fake.h"

ToolExecOptions ApprovalFake::options() {
  return ToolExecOptions{[this](AppCore&, const RunContext& ctx, std::string_view tool, std::string_view text) {
    asked.emplace_back(std::string(tool), std::string(text));
    return ctx.interactive && answer;
  }};
}
