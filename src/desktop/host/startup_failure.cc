/*
 * Reports a failed start on stderr first, then in a modal dialog that blocks the caller until it
 * is answered.
 */
#include "desktop/host/startup_failure.h"

#include <cstdio>
#include <string>

GtkWidget* startup_failure_dialog_new(GtkWindow* parent, std::string_view product_name, std::string_view reason) {
  // Copied because `%s` needs a terminating zero, which a `string_view` does not promise.
  const std::string name(product_name.empty() ? std::string_view("Corvane") : product_name);
  const std::string text(reason);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s could not start.", name.c_str());
  // Passed as an argument, not as the format, so a reason containing "100%" is shown unchanged.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), name.c_str());
  return dialog;
}

void startup_failure_show(Host& host, std::string_view reason) {
  std::fprintf(stderr, "Failed to setup app: %.*s\n", static_cast<int>(reason.size()), reason.data());
  GtkWidget* dialog = startup_failure_dialog_new(host.window, host.context.product_name, reason);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  // `gtk_dialog_run` leaves the dialog alive.
  gtk_widget_destroy(dialog);
}
