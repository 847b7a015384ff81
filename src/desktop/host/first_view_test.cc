#include "desktop/host/first_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/host_fixture.h"

namespace {
// A web view of its own showing a page whose root holds only the empty canvas the interface draws while
// its first answers are on their way, with the first-view probe attached.
class FirstViewProbe : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need a display";
    content_ = webkit_user_content_manager_new();
    host_.on_first_view = [this] { ++reports_; };
    first_view_attach(host_, content_);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_html(view_, "<!doctype html><body><div id=root><div class=app-canvas></div></div></body>",
                              "about:blank");
    ASSERT_TRUE(run_main_loop_until([&] { return !webkit_web_view_is_loading(view_); }));
  }
  void TearDown() override {
    gtk_widget_destroy(window_);
    run_main_loop_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
  }

  // Runs a script in the page and waits for its answer.
  void eval(const std::string& script) {
    bool done = false;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (value) g_object_unref(value);
          *static_cast<bool*>(data) = true;
        },
        &done);
    ASSERT_TRUE(run_main_loop_until([&] { return done; }));
  }

  // Lets the page paint a few frames: a probe that took the canvas for the interface has reported by then.
  void paint_frames() {
    eval("window.__painted = false; requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame("
         "() => requestAnimationFrame(() => { window.__painted = true; }))));");
    bool painted = false;
    ASSERT_TRUE(run_main_loop_until([&] {
      bool answered = false;
      webkit_web_view_evaluate_javascript(
          view_, "window.__painted === true", -1, nullptr, nullptr, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer data) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            auto* out = static_cast<std::pair<bool*, bool*>*>(data);
            *out->first = value && jsc_value_to_boolean(value);
            *out->second = true;
            if (value) g_object_unref(value);
            delete out;
          },
          new std::pair<bool*, bool*>(&painted, &answered));
      run_main_loop_until([&] { return answered; });
      return painted;
    }));
  }

  Host host_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  int reports_ = 0;
};

// The interface drawn: the rail beside the conversation with its composer, or beside the first-run form.
struct Drawn {
  const char* name;
  const char* markup;
};
const Drawn kDrawn[] = {
    {"the conversation", "<nav class=rail></nav><main class=main-panel><div data-testid=composer></div></main>"},
    {"the first-run form", "<nav class=rail></nav><main class=main-panel><div data-testid=agent-editor></div></main>"},
};
}  // namespace

TEST_F(FirstViewProbe, ReportsOnceTheInterfaceIsDrawnNotTheEmptyCanvas) {
  paint_frames();
  EXPECT_EQ(reports_, 0) << "the empty canvas is no first view";
  // The rail alone, its screen still to come, is not the interface either.
  eval("document.querySelector('#root').innerHTML = '<div class=app><nav class=rail></nav></div>';");
  paint_frames();
  EXPECT_EQ(reports_, 0);
  eval(std::string("document.querySelector('.app').innerHTML = '") + kDrawn[0].markup + "';");
  EXPECT_TRUE(run_main_loop_until([&] { return reports_ == 1; }));
  eval("document.querySelector('.app').innerHTML += '<p>more</p>';");
  paint_frames();
  EXPECT_EQ(reports_, 1) << "once";
}

TEST_F(FirstViewProbe, TheFirstRunFormCountsAsDrawnToo) {
  paint_frames();
  EXPECT_EQ(reports_, 0);
  eval(std::string("document.querySelector('#root').innerHTML = '<div class=app>") + kDrawn[1].markup + "</div>';");
  EXPECT_TRUE(run_main_loop_until([&] { return reports_ == 1; }));
}
