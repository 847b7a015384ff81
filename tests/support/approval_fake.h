// A stand-in for the user in tests of the tool executor: records each approval question and answers it
// with a fixed verdict.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/tool_executor.h"

struct ApprovalFake {
  bool answer = true;
  std::vector<std::pair<std::string, std::string>> asked;  // (tool, question)
  std::vector<std::string> details;                        // the detail of each question, in order

  // Executor options whose approval question comes here; an unattended run is refused as the real wait
  // refuses it.
  ToolExecOptions options();
};
