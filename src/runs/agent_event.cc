/*
 * Turns a run's events into JSON and delivers them. agent_event_json writes the type tag first,
 * then fields_write adds the fields of whichever alternative the variant holds, and
 * agent_event_payload wraps the result with the session id. agent_event_emit redacts tool outputs
 * and notices before anything else, then updates the live task, emits to the interface and calls
 * the run's sink, so all three get the same text.
 */
#include "runs/agent_event.h"

#include <cmath>

#include "runs/live_tasks.h"
#include "storage/secret_store.h"

namespace {
// Merges the lambdas' call operators into one overload set, from which std::visit picks by the
// held type. An alternative that no lambda accepts does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Adds to out without clearing it, so the type key already there stays. CompactedEvent adds
// nothing, which leaves {"type": "compacted"}.
void fields_write(OrderedJson& out, const AgentEvent& event) {
  std::visit(Overload{
                 [&](const StartedEvent& e) {
                   out["engine"] = e.engine;
                   out["model"] = optional_text(e.model);
                 },
                 [&](const TextEvent& e) { out["text"] = e.text; },
                 [&](const ToolStartEvent& e) {
                   out["id"] = e.id;
                   out["name"] = e.name;
                   out["summary"] = e.summary;
                 },
                 [&](const ToolEndEvent& e) {
                   out["id"] = e.id;
                   out["output"] = e.output;
                   out["isError"] = e.is_error;
                 },
                 [&](const ApprovalEvent& e) {
                   out["approvalId"] = e.approval_id;
                   out["tool"] = e.tool;
                   out["summary"] = e.summary;
                   // Left out when empty, whereas an absent model or cost is written as null.
                   if (!e.detail.empty()) out["detail"] = e.detail;
                 },
                 [&](const ApprovalResolvedEvent& e) {
                   out["approvalId"] = e.approval_id;
                   out["approved"] = e.approved;
                 },
                 [&](const UsageEvent& e) {
                   out["inputTokens"] = e.input_tokens;
                   out["outputTokens"] = e.output_tokens;
                   out["credits"] = e.credits ? OrderedJson(*e.credits) : OrderedJson(nullptr);
                   // NaN and infinity have no JSON form, so they become null like a missing cost.
                   out["costUsd"] =
                       e.cost_usd && std::isfinite(*e.cost_usd) ? OrderedJson(*e.cost_usd) : OrderedJson(nullptr);
                 },
                 [&](const NoticeEvent& e) {
                   out["code"] = e.code;
                   out["message"] = e.message;
                 },
                 [&](const CompactedEvent&) {},
                 [&](const SpeakerEvent& e) {
                   out["agentId"] = e.agent_id;
                   out["name"] = e.name;
                 },
                 [&](const FinishedEvent& e) {
                   out["status"] = e.status;
                   out["text"] = e.text;
                 },
             },
             event.value);
}
}  // namespace

std::string_view agent_event_type(const AgentEvent& event) {
  // Indexed by the variant's position, so the tags must keep the order of its alternatives:
  // UsageEvent has index 6 and gives "usage". A new alternative needs its tag at the same place.
  static constexpr std::string_view kTags[] = {"started", "text",  "toolStart", "toolEnd",  "approval", "approvalResolved",
                                               "usage",   "notice", "compacted", "speaker", "finished"};
  return kTags[event.value.index()];
}

OrderedJson agent_event_json(const AgentEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["type"] = agent_event_type(event);
  fields_write(out, event);
  return out;
}

OrderedJson agent_event_payload(std::string_view session_id, const AgentEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["sessionId"] = session_id;
  out["event"] = agent_event_json(event);
  return out;
}

void agent_event_emit(AppCore& core, const RunContext& ctx, AgentEvent event) {
  // Tool outputs and error texts may hold a stored secret that a command printed or a server echoed.
  if (auto* end = std::get_if<ToolEndEvent>(&event.value))
    end->output = secret_values_redact(std::move(end->output));
  if (auto* notice = std::get_if<NoticeEvent>(&event.value)) notice->message = secret_values_redact(std::move(notice->message));
  live_task_apply(core, ctx.session_id, event);
  core.emit("agent-event", agent_event_payload(ctx.session_id, event));
  // Both the sink's holder and the function inside it may be empty, so each is tested before the
  // call.
  if (ctx.event_sink && *ctx.event_sink) (*ctx.event_sink)(ctx.session_id, event);
}
