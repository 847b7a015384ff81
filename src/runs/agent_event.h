// AgentEvent: one visible step of a run, sent to the interface as "agent-event", and agent_event_emit, the
// one road every step takes: it updates the session's live task record, sends the event, then hands it to
// the run's event sink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/app_core.h"
#include "platform/json.h"
#include "runs/run_context.h"

struct StartedEvent {
  std::string engine;
  std::optional<std::string> model;
};
struct TextEvent {
  std::string text;
};
struct ToolStartEvent {
  std::string id, name, summary;
};
struct ToolEndEvent {
  std::string id, output;
  bool is_error = false;
};
struct ApprovalEvent {
  std::string approval_id, tool, summary;
  // Everything the call will act on, whole (the summary may be cut): empty when the summary says it all.
  std::string detail;
};
struct ApprovalResolvedEvent {
  std::string approval_id;
  bool approved = false;
};
struct UsageEvent {
  std::uint64_t input_tokens = 0, output_tokens = 0;  // the run's totals so far
  std::optional<std::int64_t> credits;
  std::optional<double> cost_usd;  // written as null unless finite
};
struct NoticeEvent {
  std::string code, message;
};
struct CompactedEvent {};
struct SpeakerEvent {
  std::string agent_id, name;
};
struct FinishedEvent {
  std::string status;  // "done", "error" or "cancelled"
  std::string text;
};

struct AgentEvent {
  std::variant<StartedEvent, TextEvent, ToolStartEvent, ToolEndEvent, ApprovalEvent, ApprovalResolvedEvent,
               UsageEvent, NoticeEvent, CompactedEvent, SpeakerEvent, FinishedEvent>
      value;
};

// The variant's tag: "started", "text", "toolStart", ... "finished".
std::string_view agent_event_type(const AgentEvent& event);
// {"type", then the variant's fields in declaration order}; absent optionals as null.
OrderedJson agent_event_json(const AgentEvent& event);
// The interface payload {"sessionId", "event"}.
OrderedJson agent_event_payload(std::string_view session_id, const AgentEvent& event);

// Applies the event to the session's live task (writing the row at once for the two approval events),
// sends "agent-event", then calls the context's event sink. Never fails.
void agent_event_emit(AppCore& core, const RunContext& ctx, AgentEvent event);
