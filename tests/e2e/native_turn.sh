#!/usr/bin/env bash
# Holds a conversation through the headless harness: an agent on the "openai" engine pointed at a scripted
# fake server on 127.0.0.1 answers a message with a tool call and then a reply; the events up to
# "finished" and the stored messages are checked.
set -euo pipefail
source "$(dirname "$0")/../support/e2e-preamble.sh"

python3 - "$harness" "$dir" "$(dirname "$0")" <<'PY'
import sys
harness, data_dir, here = sys.argv[1:4]
sys.path.insert(0, here)
from harness_driver import Harness, check, report
from fake_model import FakeModel, text_reply

fake = FakeModel([
    text_reply("Let me check the weather.", [("call_1", "lookup_weather", {"city": "Oslo"})]),
    text_reply("It is sunny in Oslo."),
])
h = Harness(harness, data_dir)
lines, answers = h.lines, h.answers
send = lambda i, cmd, args=None: h.send(cmd, args, i)
read_until = h.read_until

send(1, "config_set", {"config": {"openai": {"baseUrl": fake.base_url, "model": "e2e-model"}}})
send(2, "agent_save", {"input": {"name": "Ada", "priority": ["openai"]}})
send(3, "session_create", {"input": {}})
read_until(lambda m: m.get("id") == 3)
session = answers[3]["ok"]["id"]
send(5, "run_send", {"sessionId": session, "prompt": "x" * 100001})
send(4, "run_send", {"sessionId": session, "prompt": "  What is the weather in Oslo?  "})
finished = read_until(lambda m: m.get("event") == "agent-event" and m["payload"]["event"]["type"] == "finished")
check(finished, "the turn finishes")
send(6, "session_messages", {"id": session})
read_until(lambda m: m.get("id") == 6)
code = h.close(30)
fake.stop()

check(code == 0, "harness exits cleanly once the run has ended")
check(answers[4]["ok"] is None, "run_send answers null at once")
check(answers[5]["error"]["message"] == "Message is too long (max 100,000 characters)", "an over-long message is refused, not dropped")
events = [m["payload"]["event"] for m in lines if m.get("event") == "agent-event"]
check(all(m["payload"]["sessionId"] == session for m in lines if m.get("event") == "agent-event"), "events name the session")
types = [e["type"] for e in events]
check(types == ["started", "speaker", "usage", "text", "toolStart", "toolEnd", "usage", "text", "finished"], "event order: %s" % types)
check(events[0] == {"type": "started", "engine": "openai", "model": None}, "started")
check(events[5] == {"type": "toolEnd", "id": "call_1", "output": "Unknown tool lookup_weather", "isError": True}, "unknown tool result")
check(events[6]["inputTokens"] == 100 and events[6]["outputTokens"] == 14, "usage adds up over the run")
check(events[-1] == {"type": "finished", "status": "done", "text": "It is sunny in Oslo."}, "finished")
msgs = answers[6]["ok"]
check([m["role"] for m in msgs] == ["user", "assistant", "tool", "assistant"], "stored roles")
check(msgs[0]["content"] == "What is the weather in Oslo?" and msgs[0]["agentId"] is None, "user row trimmed, not stamped")
agent_id = answers[2]["ok"]["id"]
check(all(m["agentId"] == agent_id for m in msgs[1:]), "agent rows stamped")
check(msgs[1]["payload"]["blocks"][1] == {"t": "tool_use", "id": "call_1", "name": "lookup_weather", "input": {"city": "Oslo"}}, "tool call stored")
check(msgs[2]["content"] == "lookup_weather: {\"city\":\"Oslo\"}" and msgs[2]["payload"]["blocks"][0]["is_error"] is True, "tool row")
check(len(fake.requests) == 2, "two model requests")
second = fake.requests[1]["body"]["messages"] if len(fake.requests) > 1 else []
check(any(m.get("role") == "tool" and m.get("tool_call_id") == "call_1" for m in second), "the tool result went back to the model")
check(fake.requests[0]["body"]["model"] == "e2e-model", "the configured model is used")
report(lines)
PY
echo "e2e native_turn: ok"
