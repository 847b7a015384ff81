// The application state: built once by the setup step and shared by every command and task for the life
// of the process (by shared_ptr: the host holds one reference, each background task another).
//
// Each map has a lock of its own, held for one map operation only; no code holds two of these locks at
// once, and none is held across a wait for the network or a person.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/gateway_state.h"
#include "app/remote_client.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "platform/locked.h"
#include "storage/db.h"

// What the back end needs of whoever shows it: the desktop window, or the headless harness.
struct AppHost {
  // Sends one named event with its payload to the interface, its keys in the order they were written (a
  // record's declaration order). Callable from any thread.
  std::function<void(std::string_view event, const OrderedJson& payload)> emit;
  // Shows a desktop notification (the harness prints it instead). Callable from any thread; a failure to
  // show it is the host's to drop.
  std::function<void(std::string_view title, std::string_view body)> notify;
  // Whether the desktop shows the tray icon just now (a status-notifier host or a system tray is there).
  // Empty where there is no tray at all (the harness). Called on the main thread.
  std::function<bool()> tray_shown;
};

// Port and bearer token of the local MCP server, published once it listens.
struct LocalMcpEndpoint {
  std::uint16_t port = 0;
  std::string token;
};

// A cell written once and read without a lock afterwards.
template <class T>
class SetOnce {
 public:
  // False when a value was set before; the first value stays.
  bool set(T value) {
    bool first = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      first = true;
      ready_.store(true, std::memory_order_release);
    });
    return first;
  }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

// One pending approval: the run waiting for it takes the answer through this slot.
struct ApprovalSlot;

// A live run's entry in the task monitor (filled by the run's events).
struct LiveTask;

struct SessionHistory;
struct DataFolderLock;
class ArrivalJournal;

struct AppCore {
  // This program's hold on `data_dir` (one program per data folder): first, so that it is let go last.
  std::shared_ptr<const DataFolderLock> folder_lock;
  AppHost app;
  std::filesystem::path data_dir;
  std::filesystem::path workspace_dir;  // data_dir / "workspace"
  std::shared_ptr<ConnectorState> connector;
  DbHandle db;
  std::shared_ptr<RemoteClient> remote;
  Locked<GatewayState> gateway;
  std::shared_ptr<ArrivalJournal> arrivals;  // chat messages written before their platform hears of them
  SetOnce<LocalMcpEndpoint> local_mcp;
  Locked<std::map<std::string, std::shared_ptr<LiveTask>>> live_tasks;   // by session id
  Locked<std::map<std::string, std::shared_ptr<ApprovalSlot>>> approvals;  // by approval id
  Locked<std::map<std::string, Cancel>> runs;  // by session id: the running turn's cancellation
  // By session id: the decoded conversations of the sessions that ran last, kept between their turns.
  Locked<std::map<std::string, std::shared_ptr<SessionHistory>>> histories;
  Cancel background;  // fired at the application's exit: the scheduler and monitor loops stop at once

  void emit(std::string_view event, const OrderedJson& payload) const {
    if (app.emit) app.emit(event, payload);
  }
  void notify(std::string_view title, std::string_view body) const {
    if (app.notify) app.notify(title, body);
  }
};

using AppCoreRef = std::shared_ptr<AppCore>;

