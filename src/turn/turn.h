// run_turn: carries one user message of one session from the moment it is handed over to the last
// "agent-event" of the turn. The only way into a run: the desktop's run_send, the chat bots and the
// scheduler all call it, on a task of their own.
//
// One turn may be answered by several agents, one after the other; each gets a live task record, a
// "speaker" step, its role text and folder, and its engines in priority order. Once the session is
// registered as running, the turn always ends with a "finished" step and leaves no task open.
#pragma once

#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "runs/run_context.h"
#include "runs/run_registry.h"

inline constexpr std::size_t kMessageMaxChars = 100'000;

// The checks a turn makes before it registers the run: the text is not blank nor longer than 100,000
// characters, the session exists and an agent can answer. Nothing is stored.
[[nodiscard]] Result<void> run_turn_check(AppCore& core, std::string_view session_id, std::string_view text,
                                          const std::vector<std::string>& agent_ids);

// Runs the turn; the last agent's reply text or its error. A caller that has already reserved the session
// in the run registry (so that a second send is refused and a cancel finds the run before the turn's task
// starts) hands its entry over as `reserved`; otherwise the turn registers the session itself.
// `with_message`, when given, is a write of the caller's that goes into the transaction that stores the
// user's message (one write to the disk for both); it is called only when that transaction runs, and its
// failure is the caller's to ignore. `before_message` is a write of the caller's in the same transaction
// just before the user's message is stored: user messages stored there join the same user turn (a chat's
// messages that waited together, answered in one turn).
using TurnWrite = std::function<void(DbGuard& conn)>;
[[nodiscard]] Result<std::string> run_turn(const AppCoreRef& core, std::string_view session_id, std::string_view text,
                                           const std::vector<std::string>& agent_ids,
                                           std::shared_ptr<const EventSink> event_sink, bool interactive,
                                           std::optional<RunGuard> reserved = std::nullopt,
                                           TurnWrite with_message = nullptr, TurnWrite before_message = nullptr);

// The words of the text joined by one blank, cut to 60 characters and "…"; "New session" when empty.
std::string session_title_from_text(std::string_view text);
