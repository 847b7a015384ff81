#include "support/approval_fake.h"

ToolExecOptions ApprovalFake::options() {
  return ToolExecOptions{[this](AppCore&, const RunContext& ctx, std::string_view tool, std::string_view text,
                                std::string_view detail) {
    asked.emplace_back(std::string(tool), std::string(text));
    details.emplace_back(detail);
    return ctx.interactive && answer;
  }};
}
