// The definitions offered to a model: the built-in tools and the agent tools, each a name, a description
// for the model and a JSON Schema of the input.
#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "tools/tools.h"

namespace {
using Prop = std::pair<const char*, Json>;

Json type_only(const char* type) { return Json{{"type", type}}; }
Json described(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}
Json enumerated(std::initializer_list<const char*> values) {
  Json list = Json::array();
  for (const char* value : values) list.push_back(value);
  return Json{{"type", "string"}, {"enum", std::move(list)}};
}

// An object schema; "required" only when something is required.
Json object_schema(std::initializer_list<Prop> props, std::initializer_list<const char*> required = {}) {
  Json schema{{"type", "object"}, {"properties", Json::object()}};
  for (const auto& [name, prop] : props) schema["properties"][name] = prop;
  if (required.size() > 0) {
    Json list = Json::array();
    for (const char* name : required) list.push_back(name);
    schema["required"] = std::move(list);
  }
  return schema;
}

Json tool_def(const char* name, std::string description, Json schema) {
  return Json{{"name", name}, {"description", std::move(description)}, {"input_schema", std::move(schema)}};
}

Json str() { return type_only("string"); }
Json integer() { return type_only("integer"); }
Json boolean() { return type_only("boolean"); }

// The element a browser call acts on, shared by click and type.
Json browser_target_schema() {
  Json props = Json::object();
  props["ref"] = described("integer", "Element number from the latest browser_open/browser_read list");
  props["selector"] = described("string", "CSS selector (alternative to ref)");
  props["text_match"] = described("string", "Visible text of a link or button (alternative to ref)");
  return Json{{"type", "object"}, {"properties", std::move(props)}};
}
}  // namespace

std::vector<Json> builtin_tool_defs() {
  std::vector<Json> defs;
  defs.reserve(22);
  defs.push_back(tool_def(
      "read_file", "Read a text file with line numbers. Use offset/limit for long files (max 2000 lines per call).",
      object_schema({{"path", str()}, {"offset", integer()}, {"limit", integer()}}, {"path"})));
  defs.push_back(tool_def(
      "write_file", "Create or overwrite a file with the given content. Prefer edit_file for changes to existing files.",
      object_schema({{"path", str()}, {"content", str()}}, {"path", "content"})));
  defs.push_back(tool_def("edit_file",
                          "Replace exact text in a file. old_string must match exactly once unless replace_all is "
                          "true. Read the file first.",
                          object_schema({{"path", str()},
                                         {"old_string", str()},
                                         {"new_string", str()},
                                         {"replace_all", boolean()}},
                                        {"path", "old_string", "new_string"})));
  Json edit_item = object_schema({{"old_string", str()}, {"new_string", str()}, {"replace_all", boolean()}},
                                 {"old_string", "new_string"});
  defs.push_back(tool_def(
      "multi_edit", "Apply several exact-text replacements to one file in order. All succeed or nothing changes.",
      object_schema({{"path", str()}, {"edits", Json{{"type", "array"}, {"items", edit_item}}}}, {"path", "edits"})));
  defs.push_back(tool_def("list_dir", "List a folder (defaults to the working folder).",
                          object_schema({{"path", str()}})));
  defs.push_back(tool_def(
      "glob", "Find files by glob pattern relative to a folder (e.g. 'src/**/*.ts'). Respects .gitignore.",
      object_schema({{"pattern", str()}, {"path", str()}}, {"pattern"})));
  defs.push_back(tool_def("grep",
                          "Search file contents with a regular expression. Optional glob filters files (e.g. "
                          "'*.rs'). Returns path:line: text.",
                          object_schema({{"pattern", str()},
                                         {"path", str()},
                                         {"glob", str()},
                                         {"case_insensitive", boolean()}},
                                        {"pattern"})));
  defs.push_back(tool_def(
      "move_path", "Move or rename a file or folder. Fails if the destination exists unless overwrite is true.",
      object_schema({{"from", str()}, {"to", str()}, {"overwrite", boolean()}}, {"from", "to"})));
  defs.push_back(tool_def("delete_path",
                          "Permanently delete a file, or a folder with recursive=true. Cannot be undone; asks the "
                          "user unless the mode allows.",
                          object_schema({{"path", str()}, {"recursive", boolean()}}, {"path"})));
  defs.push_back(tool_def(
      "shell",
      fmt::format("Run one {} command in the working folder and return stdout/stderr. Use for builds, tests, git "
                  "and scripts. Default timeout 120 s (max 600 s). Set background=true for servers and watchers: "
                  "it returns an id at once; read output with shell_output and stop it with shell_kill.",
                  "bash"),
      object_schema({{"command", str()}, {"timeout_ms", integer()}, {"background", boolean()}}, {"command"})));
  defs.push_back(tool_def("shell_output",
                          "New output and status of a background shell process (omit id to list them). all=true "
                          "shows the kept output from the start.",
                          object_schema({{"id", str()}, {"all", boolean()}})));
  defs.push_back(tool_def("shell_kill", "Stop a background shell process (and its child processes).",
                          object_schema({{"id", str()}}, {"id"})));
  defs.push_back(tool_def("web_search",
                          "Search the web. Returns titles, URLs and snippets. Works without a key (DuckDuckGo); "
                          "uses Brave, Tavily or SearXNG when set up in Settings.",
                          object_schema({{"query", str()}, {"count", described("integer", "1-20, default 8")}},
                                        {"query"})));
  defs.push_back(tool_def("web_fetch",
                          "Fetch a public web page (http/https) and return its readable text (title + main content).",
                          object_schema({{"url", str()}}, {"url"})));
  defs.push_back(tool_def("browser_open",
                          "Open a page in a real browser (Chrome or Edge on this computer, separate profile) and "
                          "return its title, text and numbered interactive elements. Use for pages that need "
                          "JavaScript or interaction.",
                          object_schema({{"url", str()}}, {"url"})));
  defs.push_back(tool_def(
      "browser_read",
      "Read the current browser page again (optionally only a CSS selector) with fresh element numbers.",
      object_schema({{"selector", str()}, {"max_chars", integer()}})));
  defs.push_back(tool_def("browser_click",
                          "Click a link or button on the current page by ref, selector or visible text. Submitting "
                          "a form asks the user unless the mode is auto.",
                          browser_target_schema()));
  Json type_schema = browser_target_schema();
  type_schema["properties"]["text"] = str();
  type_schema["properties"]["submit"] = described("boolean", "Press Enter after typing (submits the form)");
  type_schema["properties"]["clear"] = described("boolean", "Replace the current value (default true)");
  type_schema["required"] = Json::array({"text"});
  defs.push_back(tool_def("browser_type",
                          "Type text into a field on the current page (by ref, selector or label text). Never use "
                          "for passwords or payment details; those fields are refused.",
                          std::move(type_schema)));
  defs.push_back(tool_def(
      "browser_screenshot",
      "Save a PNG screenshot of the current page (shown in the chat). full_page=true captures the whole page.",
      object_schema({{"full_page", boolean()}})));
  defs.push_back(tool_def("browser_close", "Close the browser.", object_schema({})));
  defs.push_back(tool_def("image_generate",
                          "Generate an image from a text prompt and save it (shown in the chat). Uses Kestrova "
                          "credits when signed in, otherwise the user's OpenAI key.",
                          object_schema({{"prompt", str()},
                                         {"aspect_ratio", enumerated({"1:1", "16:9", "9:16", "3:2", "2:3", "4:3",
                                                                      "3:4"})}},
                                        {"prompt"})));
  defs.push_back(tool_def("text_to_speech",
                          "Turn text into speech and save an audio file (playable in the chat). Uses this "
                          "computer's speech engine by default (free, offline); voice optionally names an "
                          "installed voice.",
                          object_schema({{"text", str()},
                                         {"voice", str()},
                                         {"instructions", described("string", "Tone or style (OpenAI voices only)")}},
                                        {"text"})));
  return defs;
}

std::vector<Json> agent_tool_defs() {
  std::vector<Json> defs;
  defs.reserve(8);
  defs.push_back(tool_def(
      "memory",
      "Keep durable facts across sessions. target 'user' is about the user (preferences, role, style); 'memory' is "
      "notes about projects, environment and lessons learned. Actions: add (content), replace (id, content), remove "
      "(id), list. Never store secrets.",
      object_schema({{"action", enumerated({"add", "replace", "remove", "list"})},
                     {"target", enumerated({"memory", "user"})},
                     {"id", integer()},
                     {"content", str()}},
                    {"action"})));
  defs.push_back(tool_def(
      "skill_view", "Load the full instructions of a saved skill by name (see the Skills list in the system prompt).",
      object_schema({{"name", str()}}, {"name"})));
  defs.push_back(tool_def("skill_save",
                          "Save or update a reusable procedure as a skill (SKILL.md). Use after finishing a complex "
                          "task you may repeat. name: lowercase-hyphenated; description: one line saying when to use "
                          "it; body: markdown steps.",
                          object_schema({{"name", str()}, {"description", str()}, {"body", str()}},
                                        {"name", "description", "body"})));
  defs.push_back(tool_def("session_search",
                          "Full-text search over earlier conversations on this computer. Returns matching snippets "
                          "with session titles.",
                          object_schema({{"query", str()}}, {"query"})));
  defs.push_back(tool_def(
      "schedule_create",
      "Schedule a recurring task that Corvane runs while the app is open. kind: interval (every interval_min "
      "minutes, min 5), daily (time HH:MM local), weekly (time + weekdays like ['mon','fri']). deliver: notify "
      "(desktop notification), or telegram, discord, slack, signal or email (chat_id of a paired chat; Signal Note "
      "to Self is \"self\", email chat_id is the address).",
      object_schema({{"name", str()},
                     {"prompt", str()},
                     {"kind", enumerated({"interval", "daily", "weekly"})},
                     {"interval_min", integer()},
                     {"time", str()},
                     {"weekdays", Json{{"type", "array"}, {"items", type_only("string")}}},
                     {"deliver", enumerated({"notify", "telegram", "discord", "slack", "signal", "email"})},
                     {"chat_id", str()}},
                    {"name", "prompt", "kind"})));
  defs.push_back(tool_def("schedule_list", "List scheduled tasks with their next run time.", object_schema({})));
  defs.push_back(tool_def("schedule_delete", "Delete a scheduled task by id.",
                          object_schema({{"id", str()}}, {"id"})));
  defs.push_back(tool_def("send_message",
                          "Send a message to a paired Telegram, Discord, Slack, Signal or email chat (the user's own "
                          "bot). Omit chat_id to use the most recent paired chat on that platform.",
                          object_schema({{"platform", enumerated({"telegram", "discord", "slack", "signal", "email"})},
                                         {"chat_id", str()},
                                         {"text", str()}},
                                        {"platform", "text"})));
  return defs;
}
