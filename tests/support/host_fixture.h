// A desktop host on a virtual display for tests of the host layer: the window "main" with its web view
// showing the embedded interface, and the back end on a temporary data folder. Header-only: only the host
// tests, which link GTK, include it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assets/content_policy.h"
#include "assets/page_scripts.h"
#include "desktop/host/bridge.h"
#include "desktop/host/host.h"
#include "desktop/host/main_window.h"
#include "support/test_core.h"

// Runs the main loop until `done` holds or the time is up; answers whether it held.
inline bool run_main_loop_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

class HostTest : public testing::Test {
 protected:
  void SetUp() override {
    prepare();
    if (HasFatalFailure()) return;
    main_window_create(host);
    host.core = test.core;
    host.dispatch = DispatchHost{test.core, host_post_main};
  }

  // The host's context and application, before its window and its back end.
  void prepare() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display";
    // Each host keeps its window state and web view data in its own folder.
    setenv("XDG_DATA_HOME", test.dir.path().c_str(), 1);
    EmbeddedUiAssets assets = embedded_ui_assets();
    assets.global_script_hashes = {script_hash(page_bridge_script())};
    host.context = app_context_generate(std::move(assets));
    host.app = shared_app();
    ASSERT_NE(host.app, nullptr);
  }

  void TearDown() override {
    if (host.window) gtk_widget_destroy(GTK_WIDGET(host.window));
    run_main_loop_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
  }

  // One registered application for the whole test process: GLib lets a process register only one.
  static GtkApplication* shared_app() {
    static GtkApplication* app = [] {
      GtkApplication* made = gtk_application_new("io.kestrova.agent.hosttest", G_APPLICATION_NON_UNIQUE);
      g_signal_connect(made, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
      GError* error = nullptr;
      if (!g_application_register(G_APPLICATION(made), nullptr, &error)) {
        ADD_FAILURE() << (error ? error->message : "the application could not be registered");
        g_clear_error(&error);
        return static_cast<GtkApplication*>(nullptr);
      }
      return made;
    }();
    return app;
  }

  // One bridge call, answered synchronously or through the main loop.
  Outcome call(std::string cmd, Json args = Json::object()) {
    auto answer = std::make_shared<std::optional<Outcome>>();
    bridge_call(host, std::move(cmd), std::move(args), [answer](Outcome o) { *answer = std::move(o); });
    EXPECT_TRUE(run_main_loop_until([&] { return answer->has_value(); }));
    return answer->value_or(std::unexpected(OrderedJson("no answer")));
  }

  // Runs a script in the page and answers its value as JSON text, after the page has loaded.
  std::string page_eval(const std::string& script) {
    EXPECT_TRUE(run_main_loop_until([&] { return !webkit_web_view_is_loading(host.view); }));
    // Left behind on a time-out: the late answer still has somewhere to go.
    auto* out = new std::optional<std::string>;
    webkit_web_view_evaluate_javascript(
        host.view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          char* json = value ? jsc_value_to_json(value, 0) : nullptr;
          *static_cast<std::optional<std::string>*>(data) = json ? json : "undefined";
          g_free(json);
          if (value) g_object_unref(value);
        },
        out);
    if (!run_main_loop_until([&] { return out->has_value(); })) {
      ADD_FAILURE() << "no answer from the page to " << script;
      return "";
    }
    std::string text = **out;
    delete out;
    return text;
  }

  TestCore test;
  Host host;
};
