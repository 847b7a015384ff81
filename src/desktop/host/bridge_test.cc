/*
 * Drives the bridge against a real web view and checks what comes back, both as the reply to a
 * call and as events in the page. Calls go in through the fixture or through bridge_call, and
 * page_eval reads the page's side as text. Replies, page loads, events and dialogs may need the
 * main loop, so the tests run it until a condition holds before they look at the result.
 */
#include "desktop/host/bridge.h"

#include <thread>

#include "support/host_fixture.h"

namespace {
// Prints a value and a failure alike, so a test that must tell them apart checks has_value() as
// well.
std::string text_of(const Outcome& o) { return o ? json_dump(*o) : json_dump(o.error()); }
}  // namespace

// Names with the plugin prefix pass the permission check before they reach plugin_call, so a
// refusal by the ACL and an error from the command itself read differently. session_list has no
// prefix: from a local page it goes to the dispatcher, whose own "not found" text comes back.
TEST_F(HostTest, CallsAreRoutedAndRefusedAsThePermissionsSay) {
  struct Case {
    std::string cmd;
    Json args;
    bool ok;
    std::string answer;  // compact JSON of the value or of the failure
  } cases[] = {
      {"plugin:window|close", {}, false, R"("Command plugin:window|close not allowed by ACL")"},
      {"plugin:dialog|message", {}, false, R"("Command plugin:dialog|message not allowed by ACL")"},
      {"plugin:app|version", {}, true, R"("0.1.2")"},
      {"plugin:app|name", {}, true, R"("Corvane")"},
      {"plugin:window|title", {}, true, R"("Corvane")"},
      {"plugin:window|is_visible", {}, true, "true"},
      {"plugin:window-state|filename", {}, true, R"(".window-state.json")"},
      {"plugin:menu|new", {}, false, R"("Command new not found")"},
      {"plugin:event|listen", {{"event", "x"}}, false,
       R"("invalid args `handler` for command `listen`: command listen missing required key handler")"},
      {"plugin:opener|open_url", {{"url", "https://example.com/"}}, false,
       R"("Not allowed to open url https://example.com/")"},
      {"plugin:opener|open_url", {{"url", "https://ollama.com/download"}, {"with", "/bin/sh"}}, false,
       R"("Not allowed to open url https://ollama.com/download with /bin/sh")"},
      {"plugin:dialog|open", {{"options", 1}}, false,
       R"("invalid args `options` for command `open`: invalid type: integer `1`, expected struct DialogOptions")"},
      {"session_list", {}, false, R"("Command session_list not found")"},
  };
  for (const Case& c : cases) {
    Outcome out = call(c.cmd, c.args);
    // The command name is printed on failure, since every row shares these two lines.
    EXPECT_EQ(out.has_value(), c.ok) << c.cmd;
    EXPECT_EQ(text_of(out), c.answer) << c.cmd;
  }
  Outcome info = call("app_info");
  // Stops here on a failure, because the next line dereferences the outcome.
  ASSERT_TRUE(info) << text_of(info);
  EXPECT_EQ((*info)["version"], "0.1.2");
}

TEST_F(HostTest, PagesOtherThanTheApplicationsOwnMayCallNothing) {
  // The same call succeeds while the application's page is loaded, so the refusal below comes from
  // the change of page.
  EXPECT_TRUE(call("app_info"));
  webkit_web_view_load_uri(host.view, "about:blank");
  // Loading only starts with the call above; the loop runs until the view reports the new address.
  ASSERT_TRUE(run_main_loop_until([&] { return std::string_view(webkit_web_view_get_uri(host.view)) == "about:blank"; }));
  // For a page that is not local, bridge_call puts even names without the plugin prefix through
  // the ACL, so app_info is refused there and never reaches the dispatcher.
  EXPECT_EQ(text_of(call("app_info")), R"("Command app_info not allowed by ACL")");
  EXPECT_EQ(text_of(call("plugin:app|version")), R"("Command plugin:app|version not allowed by ACL")");
}

TEST_F(HostTest, NavigationAwayFromTheApplicationIsRefused) {
  page_eval("1");
  // The trailing 1 makes the script's result a plain number instead of the assigned address.
  page_eval("location.href = 'https://example.com/'; 1");
  // The condition is never true, so this gives the navigation a full second to happen; running out
  // of time is the expected end.
  run_main_loop_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_STREQ(webkit_web_view_get_uri(host.view), "corvane://localhost/index.html");
}

TEST_F(HostTest, BackEndEventsFromAnyThreadReachSubscribedCallbacks) {
  // A page callback subscribes as the interface does.
  const std::string handler = page_eval(
      "window.heard = []; window.__CORVANE__.transformCallback(e => window.heard.push(e))");
  // transformCallback's id comes back from the page as text, and listen is given it as a number.
  Outcome listener = call("plugin:event|listen", {{"event", "gateway-status"}, {"target", {{"kind", "Any"}}},
                                                  {"handler", std::stoll(handler)}});
  ASSERT_TRUE(listener) << text_of(listener);

  AppHost sink = bridge_app_host(host);
  // emit only posts to the main thread, so the join cannot wait on a delivery; the callbacks run
  // in the loop below.
  std::thread([&sink] {
    sink.emit("gateway-status", Json{{"platform", "telegram"}, {"running", true}});
    sink.emit("monitor-updated", nullptr);  // nobody listens to this one
  }).join();
  ASSERT_TRUE(run_main_loop_until([&] { return page_eval("window.heard.length") == "1"; }));
  // The id in the delivered event is the one listen answered with, which is also what unlisten
  // takes.
  EXPECT_EQ(json_parse(page_eval("window.heard[0]")),
            (Json{{"event", "gateway-status"}, {"id", *listener}, {"payload", {{"platform", "telegram"}, {"running", true}}}}));

  // After unlisten nothing more arrives: deliveries keep their order, so once a later event has arrived
  // elsewhere, the earlier one would have too.
  ASSERT_TRUE(call("plugin:event|unlisten", {{"event", "gateway-status"}, {"eventId", *listener}}));
  // A second callback, on another event, serves as the marker: it counts its calls in
  // window.later.
  const std::string marker = page_eval("window.later = 0; window.__CORVANE__.transformCallback(() => window.later++)");
  ASSERT_TRUE(call("plugin:event|listen", {{"event", "auth-expired"}, {"handler", std::stoll(marker)}}));
  // Posted before the marker's event. Were the subscription still alive, window.heard would hold 2
  // entries by the time window.later is 1.
  sink.emit("gateway-status", Json{{"platform", "discord"}});
  sink.emit("auth-expired", nullptr);
  ASSERT_TRUE(run_main_loop_until([&] { return page_eval("window.later") == "1"; }));
  EXPECT_EQ(page_eval("window.heard.length"), "1");
}

TEST_F(HostTest, EveryEmbeddedFileDecodesAndThePageIsThere) {
  const EmbeddedUiAssets& assets = host.context.assets;
  EXPECT_NE(asset_find(assets, "/index.html"), nullptr);
  std::size_t decoded = 0;
  asset_for_each(assets, [&](std::string_view, const std::string&) { ++decoded; });
  // The callback must have run once for each file in the table for the counts to agree.
  EXPECT_EQ(decoded, assets.files.size());
}

TEST_F(HostTest, SaveDialogAnswersTheChosenPathOrNull) {
  // The native dialog's own window: found among the toplevels, answered as a person would.
  // The native dialog's own window: found among the toplevels once it has settled on its file, and
  // answered as a person would.
  auto answer_dialog = [&](GtkResponseType response) {
    GtkWidget* dialog = nullptr;
    EXPECT_TRUE(run_main_loop_until([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* it = windows; it; it = it->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
          dialog = GTK_WIDGET(it->data);
      // Frees the list alone; the windows in it belong to GTK.
      g_list_free(windows);
      if (!dialog) return false;
      char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      const bool settled = file != nullptr;
      g_free(file);
      return settled;
    }));
    // A failed EXPECT does not end the lambda, so the dialog may still be null here.
    if (dialog) gtk_dialog_response(GTK_DIALOG(dialog), response);
  };
  const std::string target = (test.dir.path() / "agent-export.json").string();
  const Json options = {{"options", {{"defaultPath", target}, {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}}}};

  // Shared with the reply, which may come after this function has returned early; the empty
  // optional means no answer yet, as distinct from an answer of null.
  auto chosen = std::make_shared<std::optional<Outcome>>();
  // Called directly so that the test goes on to answer the dialog while the reply is pending.
  bridge_call(host, "plugin:dialog|save", options, [chosen](Outcome o) { *chosen = std::move(o); });
  answer_dialog(GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(run_main_loop_until([&] { return chosen->has_value(); }));
  EXPECT_EQ(text_of(**chosen), json_dump(Json(target)));

  auto cancelled = std::make_shared<std::optional<Outcome>>();
  bridge_call(host, "plugin:dialog|save", options, [cancelled](Outcome o) { *cancelled = std::move(o); });
  answer_dialog(GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(run_main_loop_until([&] { return cancelled->has_value(); }));
  // Cancelling still answers the call, with JSON null in place of a path.
  EXPECT_EQ(text_of(**cancelled), "null");
}
