// Run tokens of the local MCP server: each command-line engine run registers a bearer token tied to a copy
// of its RunContext, so a request that presents it is served inside that run (its permission mode, working
// folder, cancellation and approvals). The registry is one process-wide map behind one lock, held for one
// insert, removal or scan only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runs/run_context.h"

// Owns one registered token: dropping it removes the token from the registry.
class RunTokenGuard {
 public:
  explicit RunTokenGuard(std::string token) : token_(std::move(token)) {}
  RunTokenGuard(RunTokenGuard&& other) noexcept : token_(std::exchange(other.token_, {})) {}
  RunTokenGuard& operator=(RunTokenGuard&&) = delete;
  RunTokenGuard(const RunTokenGuard&) = delete;
  ~RunTokenGuard();
  const std::string& token() const { return token_; }

 private:
  std::string token_;
};

// Registers a copy of the context (without its user MCP tools) under a fresh token; none when the random
// source or the registry lock fails.
[[nodiscard]] std::optional<RunTokenGuard> run_token_register(const RunContext& ctx);
// Removes the token's entry; a poisoned registry keeps it.
void run_token_release(const std::string& token);
// The context registered under the token, compared with every key in constant time; none when unknown or
// when the registry is poisoned.
std::optional<RunContext> run_token_lookup(std::string_view token);

// Equal texts, without an early exit inside the comparison.
bool constant_time_eq(std::string_view a, std::string_view b);
