// The process-wide run-token registry.
#include "mcp/run_tokens.h"

#include <map>

#include "platform/locked.h"
#include "platform/random.h"
#include "runs/run_registry.h"

namespace {
Locked<std::map<std::string, RunContext>>& run_token_registry() {
  // Allocated and never freed, so a guard dropped while the process exits still finds the
  // registry.
  static auto* registry = new Locked<std::map<std::string, RunContext>>();
  return *registry;
}
}  // namespace

bool constant_time_eq(std::string_view a, std::string_view b) {
  // The loop below indexes both texts by a's length, so the lengths must be equal first.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

RunTokenGuard::~RunTokenGuard() {
  // A guard that was moved from holds an empty token and releases nothing.
  if (!token_.empty()) run_token_release(token_);
}

std::optional<RunTokenGuard> run_token_register(const RunContext& ctx) {
  auto token = random_token();
  if (!token) return std::nullopt;
  // Cloned before the lock is taken, which keeps the copying out of the locked part.
  RunContext copy = run_context_clone(ctx);
  copy.mcp_tools.reset();
  auto registry = run_token_registry().lock();
  if (!registry) return std::nullopt;
  (**registry).insert_or_assign(*token, std::move(copy));
  return RunTokenGuard(std::move(*token));
}

void run_token_release(const std::string& token) {
  auto registry = run_token_registry().lock();
  if (!registry) return;
  (**registry).erase(token);
}

std::optional<RunContext> run_token_lookup(std::string_view token) {
  auto registry = run_token_registry().lock();
  if (!registry) return std::nullopt;
  std::optional<RunContext> found;
  // Goes on after a match, and avoids the map's find, whose ordinary comparisons stop at the first
  // difference.
  for (const auto& [key, ctx] : **registry)
    if (constant_time_eq(key, token)) found = run_context_clone(ctx);
  return found;
}
