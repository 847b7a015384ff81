#include "desktop/host/main_window.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "desktop/host/app_run.h"
#include "desktop/host/asset_scheme.h"
#include "desktop/host/single_instance.h"
#include "desktop/host/tray.h"
#include "desktop/host/window_state.h"
#include "runs/approval.h"
#include "runs/run_context.h"
#include "storage/settings_store.h"
#include "support/host_fixture.h"

namespace {
bool close_request(Host& host) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  const bool prevented = on_window_event(host, event);
  gdk_event_free(event);
  return prevented;
}

bool visible(const Host& host) { return host.window && gtk_widget_get_visible(GTK_WIDGET(host.window)); }

// Whether a close request lets the window go, at once or once the page has answered. A handler of the
// test's own keeps the window that would go, so that the test can go on with it.
bool closes(Host& host) {
  int closed = 0;
  const gulong handler = g_signal_connect(
      host.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return TRUE;
      }),
      &closed);
  bool gone = !close_request(host);
  if (!gone) {
    run_main_loop_until([&] { return !host.close_asked; });
    gone = run_main_loop_until([&] { return closed > 0; }, std::chrono::seconds(2));
  }
  g_signal_handler_disconnect(host.window, handler);
  return gone;
}

// A tray on the test's session bus: a status-notifier watcher that says a host is registered, as a desktop
// with a tray does. It answers on a connection and a thread of its own, so that the host's blocking
// question on the main thread finds it free.
class FakeTrayHost {
 public:
  FakeTrayHost() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    ready_cv_.wait(lock, [this] { return state_ != State::Starting; });
  }
  ~FakeTrayHost() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool running() const { return state_ == State::Owned; }

 private:
  enum class State { Starting, Owned, Failed };

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr) : nullptr;
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
            gpointer) -> GVariant* { return g_variant_new_boolean(TRUE); },
        nullptr};
    bool owned = false;
    if (bus && g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                 nullptr, nullptr, nullptr) > 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mu_);
      state_ = owned ? State::Owned : State::Failed;
    }
    ready_cv_.notify_all();
    if (owned) g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::atomic<State> state_{State::Starting};
  GMainLoop* loop_ = nullptr;
};
}  // namespace

TEST_F(HostTest, WindowHasItsConfiguredIdentityAndShowsTheEmbeddedPage) {
  EXPECT_STREQ(gtk_window_get_title(host.window), "Corvane");
  gint width = 0, height = 0;
  gtk_window_get_default_size(host.window, &width, &height);
  EXPECT_EQ(width, 1320);
  EXPECT_EQ(height, 860);
  EXPECT_NE(gtk_window_get_icon(host.window), nullptr);
  EXPECT_TRUE(gtk_window_get_resizable(host.window));
  EXPECT_STREQ(webkit_web_view_get_uri(host.view), "corvane://localhost/index.html");
  // The page boots with the bridge in place.
  EXPECT_EQ(page_eval("typeof window.__CORVANE__.invoke"), "\"function\"");
  // The window cannot be made smaller than the minimum.
  gtk_window_resize(host.window, 300, 200);
  EXPECT_TRUE(run_main_loop_until([&] {
    gtk_window_get_size(host.window, &width, &height);
    return width >= 940 && height >= 620;
  }));
  EXPECT_GE(width, 940);
  EXPECT_GE(height, 620);
}

TEST_F(HostTest, ClosingFollowsTheCloseToTraySetting) {
  FakeTrayHost tray;
  ASSERT_TRUE(tray.running());
  ASSERT_TRUE(tray_shown());
  // No stored settings: the default keeps the application in the tray.
  EXPECT_TRUE(close_request(host));
  EXPECT_FALSE(visible(host));
  show_main_window(host);
  EXPECT_TRUE(visible(host));

  AppConfig config = *config_load(*test.core->db);
  config.close_to_tray = false;
  ASSERT_TRUE(config_save(*test.core->db, config));
  EXPECT_TRUE(closes(host));  // the window closes
  EXPECT_TRUE(visible(host));

  config.close_to_tray = true;
  ASSERT_TRUE(config_save(*test.core->db, config));
  {
    auto guard = db_lock(*test.core->db);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(db_exec(*guard, "DROP TABLE settings"));
  }
  EXPECT_TRUE(closes(host));  // the settings cannot be read: the window closes

  AppCoreRef core = std::exchange(host.core, nullptr);
  EXPECT_TRUE(closes(host));  // before the back end exists
  host.core = core;
}

TEST_F(HostTest, WithoutATrayClosingTheWindowQuits) {
  // The virtual display has no tray and the test's bus no watcher: a hidden window could never come back.
  ASSERT_FALSE(tray_shown());
  EXPECT_TRUE(closes(host));
  EXPECT_TRUE(visible(host));
  {
    FakeTrayHost tray;
    ASSERT_TRUE(tray.running());
    test.core->app.tray_shown = bridge_app_host(host).tray_shown;
    auto info = test.call("app_info");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["trayShown"], true);
  }
  // The watcher has gone: the interface hears so, and closing quits again.
  EXPECT_TRUE(run_main_loop_until([] { return !tray_shown(); }));
  EXPECT_TRUE(closes(host));
}

TEST_F(HostTest, AClosingThatQuitsAsksThePageFirst) {
  ASSERT_FALSE(tray_shown());
  // The interface answers for itself: nothing unsaved, so the window may go.
  EXPECT_EQ(page_eval("typeof window.__CORVANE_MAY_CLOSE__"), "\"function\"");
  EXPECT_EQ(page_eval("window.__CORVANE_MAY_CLOSE__()"), "true");

  // The page holds unsaved edits and the user says no: the window stays, and the next close asks again.
  page_eval("window.__asked = 0; window.__CORVANE_MAY_CLOSE__ = () => { window.__asked++; return false; }; true");
  EXPECT_FALSE(closes(host));
  EXPECT_TRUE(visible(host));
  EXPECT_EQ(page_eval("window.__asked"), "1");
  // While the question is on screen a second close asks nothing more.
  host.close_asked = true;
  EXPECT_TRUE(close_request(host));
  host.close_asked = false;
  EXPECT_EQ(page_eval("window.__asked"), "1");
  // A page whose answer is not a plain yes keeps the window too.
  page_eval("window.__CORVANE_MAY_CLOSE__ = () => { window.__asked++; return 'yes'; }; true");
  EXPECT_FALSE(closes(host));
  EXPECT_EQ(page_eval("window.__asked"), "2");
  // The user says yes: the window goes.
  page_eval("window.__CORVANE_MAY_CLOSE__ = () => { window.__asked++; return true; }; true");
  EXPECT_TRUE(closes(host));
  EXPECT_EQ(page_eval("window.__asked"), "3");

  // The page's own question stays on screen until the user answers: the window waits for the answer.
  page_eval("window.__CORVANE_MAY_CLOSE__ = () => new Promise(r => { window.__answer = r; }); true");
  int closed = 0;
  const gulong handler = g_signal_connect(
      host.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return TRUE;
      }),
      &closed);
  ASSERT_TRUE(close_request(host));
  ASSERT_TRUE(run_main_loop_until([&] { return page_eval("typeof window.__answer") == "\"function\""; }));
  run_main_loop_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(host.close_asked);
  page_eval("window.__answer(true); true");
  EXPECT_TRUE(run_main_loop_until([&] { return closed > 0; }, std::chrono::seconds(5)));
  g_signal_handler_disconnect(host.window, handler);

  // A page that is not the interface cannot answer: the window closes at once.
  webkit_web_view_load_html(host.view, "<p>elsewhere</p>", "about:blank");
  ASSERT_TRUE(run_main_loop_until([&] { return !webkit_web_view_is_loading(host.view); }));
  EXPECT_FALSE(close_request(host));
}

TEST_F(HostTest, TrayShowBringsTheWindowBackAndOtherIdsDoNothing) {
  FakeTrayHost tray;
  tray_build(host);
  ASSERT_NE(host.tray, nullptr);
  ASSERT_TRUE(close_request(host));
  on_tray_menu_event(host, "other");
  EXPECT_FALSE(visible(host));
  on_tray_menu_event(host, "show");
  EXPECT_TRUE(visible(host));

}

// Quitting ends the application for good, so it runs in a process of its own.
TEST_F(HostTest, QuitFromTheTrayEndsWithStatusZeroAndSavesTheWindowState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_signal_connect(host.app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                           on_app_exit(*static_cast<Host*>(data));
                         }),
                         &host);
        g_application_hold(G_APPLICATION(host.app));
        g_idle_add(+[](gpointer data) -> gboolean {
          on_tray_menu_event(*static_cast<Host*>(data), "quit");
          return G_SOURCE_REMOVE;
        }, &host);
        const int status = g_application_run(G_APPLICATION(host.app), 0, nullptr);
        auto saved = window_state_read(host.window_state_file);
        const bool kept = saved.count("main") == 1 && saved["main"].width >= 940 && saved["main"].visible;
        std::_Exit(status == 0 && kept ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// What is saved is the window as the user last saw it: hiding it to the tray, quitting while it is hidden,
// or its own end (which hides it first) never saves the hidden window's default size or "not visible".
TEST_F(HostTest, TheSavedStateIsTheWindowAsLastSeen) {
  gtk_window_resize(host.window, 1000, 700);
  gtk_window_move(host.window, 40, 30);
  gint width = 0, height = 0, x = 0, y = 0;
  ASSERT_TRUE(run_main_loop_until([&] {
    return host.window_state.width == 1000 && host.window_state.height == 700 && host.window_state.x == 40 &&
           host.window_state.y == 30;
  })) << "the window's size and place are followed while it is on screen";
  const auto saved_as_seen = [&](const char* when) {
    auto saved = window_state_read(host.window_state_file);
    ASSERT_EQ(saved.count("main"), 1u) << when;
    const WindowState& s = saved["main"];
    EXPECT_EQ(std::tie(s.width, s.height, s.x, s.y, s.visible), std::make_tuple(1000, 700, 40, 30, true)) << when;
  };
  {
    FakeTrayHost tray;
    ASSERT_TRUE(tray.running());
    ASSERT_TRUE(close_request(host));
    ASSERT_FALSE(visible(host));
    saved_as_seen("closed to the tray");
  }
  window_state_save(host);  // Quit from the tray while the window is hidden
  saved_as_seen("quit while hidden");

  show_main_window(host);
  ASSERT_TRUE(run_main_loop_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(host.window)); }));
  gtk_window_get_size(host.window, &width, &height);
  gtk_window_get_position(host.window, &x, &y);
  EXPECT_EQ(std::tie(width, height, x, y), std::make_tuple(1000, 700, 40, 30)) << "shown again as it was";
  ASSERT_TRUE(closes(host));  // no tray: closing ends the program, its window going away first
  gtk_widget_destroy(GTK_WIDGET(host.window));
  window_state_save(host);
  saved_as_seen("closed for good");
}

TEST_F(HostTest, SavedStateIsRestoredAndAnOffScreenPositionDropped) {
  std::map<std::string, WindowState> states;
  states["main"] = WindowState{1000, 700, 40, 50, false, false, true, false};
  ASSERT_TRUE(window_state_write(host.window_state_file, states));
  window_state_restore(host);
  gint width = 0, height = 0;
  EXPECT_TRUE(run_main_loop_until([&] {
    gtk_window_get_size(host.window, &width, &height);
    return width == 1000 && height == 700;
  }));
  EXPECT_TRUE(visible(host));  // saved hidden, still shown at start

  states["main"] = WindowState{500, 300, -5000, -5000};
  ASSERT_TRUE(window_state_write(host.window_state_file, states));
  window_state_restore(host);
  EXPECT_TRUE(run_main_loop_until([&] {
    gtk_window_get_size(host.window, &width, &height);
    return width == 940 && height == 620;  // never below the minimum size
  }));
  gint x = 0, y = 0;
  gtk_window_get_position(host.window, &x, &y);
  EXPECT_GT(x, -5000);

  // A window saved on a larger screen comes back fitting the work area of this one (1600 x 1000).
  states["main"] = WindowState{3000, 2000, 10, 10};
  ASSERT_TRUE(window_state_write(host.window_state_file, states));
  window_state_restore(host);
  EXPECT_TRUE(run_main_loop_until([&] {
    gtk_window_get_size(host.window, &width, &height);
    return width > 940 && width < 1600 && height > 620 && height < 1000;
  })) << width << "x" << height;
}

// A web process that dies does not leave an empty window: the interface is loaded again, shows the question
// a run still waits on, and answers it.
TEST_F(HostTest, AWebProcessThatDiesIsReplacedAndShowsTheApprovalStillWaiting) {
  ASSERT_TRUE(call("agent_save", Json{{"id", nullptr}, {"input", {{"name", "Ada"}, {"priority", {"openai"}}}}}));
  const Outcome made = call("session_create", Json{{"input", Json::object()}});
  ASSERT_TRUE(made) << made.error();
  const std::string session = (*made)["id"];
  RunContext ctx{.session_id = session};
  // A deadline of its own, so that a failed test does not wait the run's ten minutes.
  auto answered = std::async(std::launch::async, [&] {
    return approval_wait_for(*test.core, ctx, "shell", "Run: make clean", std::chrono::seconds(90));
  });
  ASSERT_TRUE(run_main_loop_until([&] { return approvals_waiting(*test.core).size() == 1; }));
  const std::string row = "document.querySelector('[data-session=\"" + session + "\"] .session-title')";
  ASSERT_TRUE(run_main_loop_until([&] { return page_eval("!!" + row) == "true"; }, std::chrono::seconds(60)));
  ASSERT_EQ(page_eval("window.beforeCrash = true"), "true");

  webkit_web_view_terminate_web_process(host.view);
  EXPECT_TRUE(run_main_loop_until([&] { return page_eval("!window.beforeCrash && !!" + row) == "true"; },
                                  std::chrono::seconds(60)))
      << "the interface is drawn again";
  const std::string pending = "[...document.querySelectorAll('[data-testid=approval-card][data-state=pending]')]";
  page_eval(row + ".click(); true");
  EXPECT_TRUE(run_main_loop_until([&] {
    return page_eval(pending + ".map(c => c.textContent).join() .includes('Run: make clean')") == "true";
  }, std::chrono::seconds(30))) << "the waiting question has its card again";
  EXPECT_EQ(page_eval(pending + ".length"), "1");
  page_eval(pending + "[0].querySelector('.btn-primary').click(); true");
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(answered.get()) << "the card's Approve reached the run";
  EXPECT_TRUE(approvals_waiting(*test.core).empty());
}

namespace {
// A host whose web view starts loading before its back end is set up, as at a real start.
class HostBeforeBackEnd : public HostTest {
 protected:
  void SetUp() override {
    prepare();
    if (HasFatalFailure()) return;
    main_window_view_start(host);
  }

  // Whether the page's own fetch of the page finds the first answers in it.
  std::string page_served_with_answers() {
    page_eval("window.served = null; fetch('/index.html').then(r => r.text())"
              ".then(t => window.served = String(t.includes('first-answers'))); true");
    std::string served;
    run_main_loop_until([&] { return (served = page_eval("window.served")) != "null"; });
    return served;
  }
};
}  // namespace

TEST_F(HostBeforeBackEnd, ThePageWaitsForTheBackEndAndBringsItsFirstAnswersOnlyBeforeTheStartUpWork) {
  ASSERT_TRUE(run_main_loop_until([&] { return !host.pages_waiting.empty(); })) << "the page is asked for";
  EXPECT_TRUE(webkit_web_view_is_loading(host.view)) << "and held while there is no back end";

  main_window_create(host);
  host.core = test.core;
  host.dispatch = DispatchHost{test.core, host_post_main};
  ASSERT_TRUE(call("agent_save",
                   Json{{"id", nullptr}, {"input", {{"name", "Ada </script> & <b>"}, {"priority", {"openai"}}}}}));
  asset_scheme_core_ready(host);
  EXPECT_TRUE(host.pages_waiting.empty());

  // The page draws from the answers written into it; an agent name that looks like markup stays a name.
  EXPECT_TRUE(run_main_loop_until(
      [&] { return page_eval("document.getElementById('root').textContent.includes('Ada </script> & <b>')") == "true"; },
      std::chrono::seconds(60)));
  EXPECT_EQ(page_eval("document.getElementById('first-answers')"), "null") << "the page took them out";
  EXPECT_EQ(page_served_with_answers(), "\"true\"");
  // Once the start-up work runs (bots, schedules), answers could change between the page and its first
  // call: the page is served plain and asks the back end itself.
  host.deferred_started = true;
  EXPECT_EQ(page_served_with_answers(), "\"false\"");
}
