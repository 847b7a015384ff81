// A start that fails tells its reason in a dialog over the window, and the process ends once it is closed.
#include "desktop/host/startup_failure.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/host/app_run.h"
#include "support/damaged_db.h"
#include "support/host_fixture.h"

namespace {
// The back end is never set up here: the start under test makes its own.
class StartupFailure : public HostTest {
 protected:
  void SetUp() override { prepare(); }
};

// Closes the first error dialog that shows, after writing its texts to stderr as "dialog: {text} | {secondary}".
gboolean close_error_dialog(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next)
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  g_list_free(windows);
  if (!found) return G_SOURCE_CONTINUE;
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(found, "text", &text, "secondary-text", &secondary, "message-type", &type, nullptr);
  std::fprintf(stderr, "dialog: %s | %s | %s | %s\n", text ? text : "", secondary ? secondary : "",
               type == GTK_MESSAGE_ERROR ? "error" : "not an error",
               gtk_window_get_modal(GTK_WINDOW(found)) ? "modal" : "not modal");
  g_free(text);
  g_free(secondary);
  gtk_dialog_response(GTK_DIALOG(found), GTK_RESPONSE_CLOSE);
  return G_SOURCE_REMOVE;
}
}  // namespace

// The real first start over a data folder whose database has a zeroed page: the window stays with a dialog
// that names the damage until the person closes it; then the process ends with status 1, also when the
// set-up's thread finds the damage after the start has returned to the main loop.
TEST_F(StartupFailure, ADamagedDatabaseIsToldInADialogBeforeTheProgramEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path data_home = test.dir.path() / "damaged-home";
  const std::filesystem::path data_dir = data_home / "io.kestrova.agent";
  std::string bytes = sound_database_write(data_dir);
  database_middle_page_fill(bytes, '\0');
  file_bytes_write(data_dir / "agent.db", bytes);
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        g_timeout_add(20, close_error_dialog, nullptr);
        app_first_start(host);
        // The set-up runs on a thread of its own and is taken over on the main loop, which shows the failure.
        const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < deadline) {
          if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
        }
        std::_Exit(0);  // not reached: a failed start ends the process
      },
      testing::ExitedWithCode(1),
      "dialog: [^|]* could not start\\. \\| The database [^|]*agent\\.db is damaged \\([^|]*\\)\\. [^|]* \\| error \\| modal");
}
