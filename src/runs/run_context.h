// What one engine run, its tool calls and its events see of the run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancel.h"
#include "platform/json.h"

struct AgentEvent;    // one step of a run, sent as "agent-event"
struct UserMcpTools;  // the user's MCP servers connected for one native run

// The run's event observer: runs started from a chat post approval requests to the chat through it.
using EventSink = std::function<void(const std::string& session_id, const AgentEvent& event)>;

// The row that ends an engine's run (a model's last answer), left to the turn so that it reaches the
// disk in the turn's closing write with the closed task: one synced commit where there were two.
struct FinalRow {
  std::string role;
  std::string content;
  std::optional<Json> payload;
};

struct RunContext {
  std::string session_id;
  std::string permission_mode = "acceptEdits";  // "ask", "acceptEdits" or "auto"
  std::optional<std::string> workdir;            // present only when it names an existing folder
  Cancel cancel;                                 // the token kept in AppCore::runs for the session
  std::shared_ptr<const EventSink> event_sink;
  std::shared_ptr<UserMcpTools> mcp_tools;       // filled by the native engine for its tool calls
  bool interactive = true;                       // a user can answer approvals (false for schedules)
  // Where the engine leaves its final row for the caller to store; without it the engine stores it.
  std::shared_ptr<std::optional<FinalRow>> final_row;
  // The local or private web origins ("scheme://host:port") the user let this run's browser reach. Shared
  // by the run's copies and gone with the run: an approval never carries over to another run.
  std::shared_ptr<std::vector<std::string>> browser_origins = std::make_shared<std::vector<std::string>>();
};
