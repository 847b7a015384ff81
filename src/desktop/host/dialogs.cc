/*
 * Runs the page's "open" and "save" commands as native GTK file choosers without blocking the main
 * loop. A call is checked and turned into a configured chooser, then returns as soon as that is
 * shown. The request and its reply callback wait in a heap record tied to the chooser's response
 * signal, whose handler sends the answer and releases both. A refused command or unreadable
 * arguments are answered at once, before any chooser exists.
 */
#include "desktop/host/dialogs.h"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "desktop/dialog_options.h"

namespace {
struct OpenDialog {
  DialogRequest request;
  Respond respond;
  GtkFileChooserNative* chooser = nullptr;
};

// Extensions come without a dot: "png" becomes "*.png". A bare "*" stays as it is, since "*.*"
// would miss names that have no dot.
void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const DialogFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// A default path names the folder to start in; on save, a path that is not a folder also names the file.
void apply_default_path(GtkFileChooser* chooser, const DialogRequest& request) {
  if (!request.default_path || request.default_path->empty()) return;
  const std::filesystem::path path(*request.default_path);
  // With the error code, a path that cannot be examined counts as no folder instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // For a new "/home/ada/notes.txt" this starts in "/home/ada"; if that folder is missing too, a
  // save still suggests "notes.txt".
  if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  if (request.kind == DialogKind::Save && path.has_filename())
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  // The dialog may report more than one response (closing after an answer is one): the first one counts.
  g_signal_handlers_disconnect_by_data(native, data);
  // Takes back the record dialog_call released to the signal, so it is freed on return; the
  // disconnect above must come first, or a second response would use freed memory.
  std::unique_ptr<OpenDialog> dialog(static_cast<OpenDialog*>(data));
  std::vector<std::string> paths;
  // Any other response, such as cancel, leaves the list empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  dialog->respond(dialog_answer(dialog->request, paths));
  // Drops the reference held since dialog_call created the chooser; no parent window owns a native
  // dialog.
  g_object_unref(native);
}
}  // namespace

void dialog_call(Host& host, std::string_view command, const Json& args, Respond respond) {
  if (command != "open" && command != "save") {
    respond(std::unexpected(OrderedJson(fmt::format("Command {} not found", command))));
    return;
  }
  const DialogKind kind = command == "open" ? DialogKind::Open : DialogKind::Save;
  auto request = dialog_request_read(kind, args);
  if (!request) {
    respond(std::unexpected(std::move(request).error()));
    return;
  }
  GtkFileChooserAction action = kind == DialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request->directory     ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = request->title.value_or(kind == DialogKind::Save ? "Save" : "Open");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), host.window, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request->multiple);
  gtk_file_chooser_set_create_folders(chooser, request->can_create_directories);
  if (kind == DialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, request->filters);
  apply_default_path(chooser, *request);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);

  // The request is moved from here, so the chooser must be fully set up before this.
  auto* dialog = new OpenDialog{std::move(*request), std::move(respond), native};
  g_signal_connect(native, "response", G_CALLBACK(on_response), dialog);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}
