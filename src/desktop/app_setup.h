// The setup step: builds the application state the rest of the program shares, and starts the background
// work (the start-up task, the scheduler and the monitor) that belongs to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"
#include "app/app_core.h"

// The setup step's options beyond the data folder: the host, and the service address as read from the
// environment (KESTROVA_API_URL) unless given.
// Later: the desktop host starts them with `setup_app_start_background` once the window's first view is drawn,
// so that they do not compete with the page's first calls.
enum class BackgroundLoops { Start, Later, Off };

struct SetupOptions {
  AppHost host;
  std::optional<std::string> service_base_url;
  // Off for tests that drive the start-up task, the scheduler and the monitor by hand (the start-up task's
  // server would otherwise serve until the process ends).
  BackgroundLoops loops = BackgroundLoops::Start;
};

// The setup step without the window and the tray (those belong to the desktop host, which builds them
// right after this returns): takes the data folder's lock (a folder that another program uses ends it
// here with DATA_FOLDER_IN_USE, nothing in the folder touched), opens the database, builds the clients and folders, assembles the state,
// reconciles agents, clears the scratch folder and marks tasks a previous process left running.
[[nodiscard]] Result<AppCoreRef> setup_app(const std::filesystem::path& data_dir, SetupOptions options);

// Starts the start-up task (the local MCP server, the sign-in restore, the enabled bots), the scheduler and
// the monitor loop of a state set up with BackgroundLoops::Later. Once per state.
void setup_app_start_background(const AppCoreRef& core);

// The service base address: KESTROVA_API_URL when set and valid UTF-8 (also when empty), else the
// built-in default; every trailing "/" removed.
std::string service_base_url_from_env();

// The user's data folder for the application: $XDG_DATA_HOME, else ~/.local/share, joined with
// "io.kestrova.agent".
[[nodiscard]] Result<std::filesystem::path> app_data_dir_resolve();
