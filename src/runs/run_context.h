// What one engine run, its tool calls and its events see of the run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancel.h"

struct AgentEvent;    // one step of a run, sent as "agent-event"
struct UserMcpTools;  // the user's MCP servers connected for one native run

// The run's event observer: runs started from a chat post approval requests to the chat through it.
using EventSink = std::function<void(const std::string& session_id, const AgentEvent& event)>;

struct RunContext {
  std::string session_id;
  std::string permission_mode = "acceptEdits";  // "ask", "acceptEdits" or "auto"
  std::optional<std::string> workdir;            // present only when it names an existing folder
  Cancel cancel;                                 // the token kept in AppCore::runs for the session
  std::shared_ptr<const EventSink> event_sink;
  std::shared_ptr<UserMcpTools> mcp_tools;       // filled by the native engine for its tool calls
  bool interactive = true;                       // a user can answer approvals (false for schedules)
};
