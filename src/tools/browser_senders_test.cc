// The judge of a request's sender fed with the events a real browser sends for a page that moves on (their
// order as the browser sends them), each case ending with one held request and what becomes of it.
#include "tools/browser_senders.h"

#include <gtest/gtest.h>

namespace {
// Builds one protocol message in the shape the browser uses for a page's session. The default
// session is the one the first test watches and expects its answers on; the second test passes
// others to play a parent that is or isn't watched.
Json event(const std::string& method, Json params, const std::string& session = "page") {
  return {{"method", method}, {"params", std::move(params)}, {"sessionId", session}};
}
// A new document in a frame shows only as a new loader id, so "L1" followed by "L2" for frame "F"
// means the first document was replaced. The address is the same each time, so it cannot be what
// tells the documents apart.
Json navigated(const std::string& frame, const std::string& loader) {
  return event("Page.frameNavigated", {{"frame", {{"id", frame}, {"loaderId", loader}, {"url", "http://127.0.0.2:8/"}}}});
}
// Ties a network id to the document that sends the request. The paused event below carries no
// loader id, so a case links the two by repeating the id: `sent("n1", "L1")`, then a pause with
// network id "n1".
Json sent(const std::string& request, const std::string& loader) {
  return event("Network.requestWillBeSent", {{"requestId", request}, {"loaderId", loader}});
}
// `id` names the pause and is what an answer must quote; `network_id` names the request itself.
// The frame is "F" in each pause, so the cases differ in the sender's document, not in the frame.
Json paused(const std::string& id, const std::string& url, Json network_id, const std::string& type = "XHR",
            const std::string& redirected = "") {
  Json params = {{"requestId", id}, {"frameId", "F"}, {"resourceType", type}, {"request", {{"url", url}, {"method", "POST"}}}};
  // A null id leaves the field out altogether, which is how a case gives a request that cannot be
  // traced to a document by its network id.
  if (!network_id.is_null()) params["networkId"] = network_id;
  // Points back to the pause this one follows, as "i0.1" does to "i0".
  if (!redirected.empty()) params["redirectedRequestId"] = redirected;
  return event("Fetch.requestPaused", std::move(params));
}
// A navigation under way: for a document request the network id equals the loader id of the
// document it will bring, so `moving("L2")` announces "L2" before `navigated("F", "L2")` puts it
// in the frame.
Json moving(const std::string& loader) { return paused("nav-" + loader, "http://127.0.0.2:8/next", loader, "Document"); }
// Ends a move without a new document: no `navigated` comes with it, so the old document is still
// the frame's.
Json stopped() { return event("Page.frameStoppedLoading", {{"frameId", "F"}}); }
bool local(const std::string& url) { return url.starts_with("http://127."); }
}  // namespace

TEST(BrowserSenders, ALocalRequestGoesOnOnlyWhileItsSenderIsItsFramesDocument) {
  const std::string second = "http://127.0.0.2:8/x", public_site = "http://198.51.100.7/x";
  // `before` sets the scene, `request` is the one judged, and `outcome` is the command that must
  // answer it, at once or after being held.
  struct Case {
    std::string name;
    std::vector<Json> before;
    Json request;
    std::string outcome;
    std::vector<Json> after = {};  // while the request is held
    bool due = false;              // held as long as a move may take
  } cases[] = {
      {"the page's own request", {navigated("F", "L1"), sent("n1", "L1")}, paused("i1", second, "n1"), "Fetch.continueRequest"},
      {"one the browser names before it says the page arrived", {navigated("F", "L1"), sent("n2", "L2")}, paused("i1", second, "n2"),
       "Fetch.continueRequest"},
      {"a navigation", {navigated("F", "L1")}, paused("i1", second, "L2", "Document"), "Fetch.continueRequest"},
      {"a request of a document that is gone", {navigated("F", "L1"), navigated("F", "L2")}, paused("i1", second, nullptr, "Ping"),
       "Fetch.failRequest"},
      {"the same to a site of the internet", {navigated("F", "L1"), navigated("F", "L2")}, paused("i1", public_site, nullptr),
       "Fetch.continueRequest"},
      {"a request of a document its frame replaced since", {navigated("F", "L1"), sent("n1", "L1"), navigated("F", "L2")},
       paused("i1", second, "n1"), "Fetch.failRequest"},
      {"a request of a frame taken out of its page",
       {navigated("F", "L1"), sent("n1", "L1"), event("Page.frameDetached", {{"frameId", "F"}, {"reason", "remove"}})},
       paused("i1", second, "n1"), "Fetch.failRequest"},
      {"one of a frame moved to a process of its own",
       {navigated("F", "L1"), sent("n1", "L1"), event("Page.frameDetached", {{"frameId", "F"}, {"reason", "swap"}})},
       paused("i1", second, "n1"), "Fetch.continueRequest"},
      {"a document that came back", {navigated("F", "L1"), sent("n1", "L1"), navigated("F", "L2"), navigated("F", "L1")},
       paused("i1", second, "n1"), "Fetch.continueRequest"},
      {"a redirect of a request of a gone document, by way of a site of the internet",
       {navigated("F", "L2"), paused("i0", public_site, nullptr)}, paused("i0.1", second, nullptr, "XHR", "i0"), "Fetch.failRequest"},
      {"a redirect of the page's request after the page moved on",
       {navigated("F", "L1"), sent("n1", "L1"), paused("i0", public_site, "n1"), navigated("F", "L2")},
       paused("i0.1", second, "n1", "XHR", "i0"), "Fetch.failRequest"},
      {"a redirect of the page's own request", {navigated("F", "L1"), sent("n1", "L1"), paused("i0", second, "n1")},
       paused("i0.1", second, "n1", "XHR", "i0"), "Fetch.continueRequest"},
      {"one its document sends as its frame moves on, which then arrives",
       {navigated("F", "L1"), moving("L2"), sent("n1", "L1")}, paused("i1", second, "n1"), "Fetch.failRequest", {navigated("F", "L2")}},
      {"the same, named only after the move arrived", {navigated("F", "L1"), moving("L2")}, paused("i1", second, "n1"),
       "Fetch.failRequest", {navigated("F", "L2"), sent("n1", "L1")}},
      {"the same, never named", {navigated("F", "L1"), moving("L2")}, paused("i1", second, "n1"), "Fetch.failRequest",
       {navigated("F", "L2")}, true},
      {"one the document moved to sends before it is said to be in", {navigated("F", "L1"), moving("L2")},
       paused("i1", second, "n2"), "Fetch.continueRequest", {sent("n2", "L2")}},
      {"one its document sends as a move that never arrives ends", {navigated("F", "L1"), moving("L2"), sent("n1", "L1")},
       paused("i1", second, "n1"), "Fetch.continueRequest", {stopped()}},
      {"the same, when the move is not heard of again", {navigated("F", "L1"), moving("L2"), sent("n1", "L1")},
       paused("i1", second, "n1"), "Fetch.continueRequest", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenderState state(local);
    state.watch("page");
    // One instant serves all events of a case, so no time passes between them and only the
    // `expire` call can bring a deadline about.
    const auto now = SenderState::Clock::now();
    // Answers to these events are dropped: some are paused requests themselves, such as "nav-L2"
    // or "i0", and must not count as answers to the judged one.
    for (const Json& e : c.before) (void)state.take(e, now);
    std::vector<SenderCommand> commands = state.take(c.request, now);
    // With `after` empty and `due` false the right side is false, so an answer must come at once.
    // Either one set means the request must be held at this point.
    EXPECT_EQ(commands.empty(), !c.after.empty() || c.due) << "held or not, against what was expected";
    // Later answers join the earlier ones, so the count below also catches a request answered
    // twice.
    for (const Json& e : c.after) std::ranges::move(state.take(e, now), std::back_inserter(commands));
    // The state is handed a time 30 seconds ahead instead of the test waiting for it.
    if (c.due) std::ranges::move(state.expire(now + std::chrono::seconds(30)), std::back_inserter(commands));
    // Stops here on a wrong count, since the lines below read the first element. It leaves the
    // whole test, so the remaining cases do not run.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].method, c.outcome);
    EXPECT_EQ(commands[0].session, "page");
    // The answer must quote the pause's id, "i1" or "i0.1", not the network id.
    EXPECT_EQ(commands[0].params["requestId"], c.request["params"]["requestId"]);
    EXPECT_FALSE(state.next_due()) << "a request is still held";
  }
}

// A frame of another site runs apart: it is held until its requests are held for the judge too, then let
// run; a worker is only let run. Nothing of an unwatched page is judged.
TEST(BrowserSenders, AFrameIsWatchedBeforeItRuns) {
  SenderState state(local);
  state.watch("page");
  // The event arrives on the parent's session while the new session's id is inside the parameters,
  // so type "iframe" gives "child-iframe".
  const auto attached = [&](const std::string& type, const std::string& parent) {
    return state.take(event("Target.attachedToTarget", {{"sessionId", "child-" + type}, {"targetInfo", {{"type", type}}}}, parent),
                      SenderState::Clock::now());
  };
  const std::vector<SenderCommand> frame = attached("iframe", "page");
  // Must hold before `back()` is read, which is undefined on an empty vector.
  ASSERT_FALSE(frame.empty());
  // Letting the frame run has to be the last command: sent any earlier, the frame could make
  // requests before they are held.
  EXPECT_EQ(frame.back().method, "Runtime.runIfWaitingForDebugger");
  // Looks for the command anywhere in the list, so the order of the setup steps before the last
  // one stays free.
  EXPECT_TRUE(std::ranges::any_of(frame, [](const SenderCommand& c) { return c.method == "Fetch.enable" && c.session == "child-iframe"; }));
  EXPECT_TRUE(state.watched("child-iframe"));
  const std::vector<SenderCommand> worker = attached("worker", "page");
  // Exactly one command, so nothing is enabled on the worker's session.
  ASSERT_EQ(worker.size(), 1u);
  EXPECT_EQ(worker[0].method, "Runtime.runIfWaitingForDebugger");
  // The session "other" was never given to `watch`, so its frame gets no command at all, not even
  // the one to run.
  EXPECT_TRUE(attached("iframe", "other").empty());
  (void)state.take(event("Target.detachedFromTarget", {{"sessionId", "child-iframe"}}), SenderState::Clock::now());
  // The detach names the child in its parameters and comes on the page's session; the child's id
  // must then be forgotten.
  EXPECT_FALSE(state.watched("child-iframe"));
}
