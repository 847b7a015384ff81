// The headless harness: the back end without a window, driven by JSON lines.
//
//   corvane-harness --data-dir DIR [--endpoint NAME=URL ...] [--inherited-keyring] [--email-poll-ms MS]
//
// Runs the setup step on DIR, then reads one request a line on standard input,
// {"id": ..., "cmd": "name", "args": {...}}, runs it through the application's dispatcher and prints one
// line per answer, {"id": ..., "ok": value} or {"id": ..., "error": value}, one line per event,
// {"event": "name", "payload": value}, and one line per desktop notification,
// {"notify": {"title": ..., "body": ...}}. At the end of its input it waits until every task command has
// answered and no run is in flight (a run_send's task, scheduled runs and chat messages included), stops the
// background loops, runs the window's exit cleanup (background shells are killed), then exits 0. SIGTERM,
// SIGHUP and SIGINT end it as the window's Quit ends the desktop program: at once, without waiting for
// what is in flight, with the same exit cleanup, and then by that signal. Only one program runs on a data
// folder: a harness started on a folder that another program uses says so on standard error and exits 1
// without touching the folder. Secrets go
// to a private session keyring, never to the user's own; with --inherited-keyring they go to the session
// keyring the caller made for it (`keyctl session - ...`), so that a test can start the harness again on the
// same data folder with its secrets still there. --email-poll-ms shortens the e-mail bot's pause between looks
// at the mailbox (20 s), so that a test's mail is read within moments.
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/app_exit.h"
#include "desktop/app_setup.h"
#include "desktop/commands.h"
#include "desktop/dispatcher.h"
#include "gateway/bot_message.h"
#include "gateway/email_bot.h"
#include "platform/broken_pipe.h"
#include "platform/end_signals.h"
#include "platform/endpoints.h"
#include "platform/json.h"
#include "platform/task.h"
#include "runs/run_registry.h"
#include "schedules/scheduler.h"
#include "storage/secret_store.h"

namespace {
std::mutex g_out_mu;

void print_line(const OrderedJson& line) {
  const std::string text = json_dump(line);
  std::lock_guard hold(g_out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The main thread's queue: requests from the input reader and answers of task commands run here, one at
// a time, as they would on the desktop's main loop.
class MainQueue {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard hold(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  // Runs queued work until `done` holds with nothing queued.
  void run_until(const std::function<bool()>& done) {
    std::unique_lock hold(mu_);
    for (;;) {
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        hold.unlock();
        fn();
        hold.lock();
      }
      if (done()) return;
      cv_.wait_for(hold, std::chrono::milliseconds(20));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

int usage() {
  std::fprintf(stderr,
               "usage: corvane-harness --data-dir DIR [--endpoint NAME=URL ...] [--inherited-keyring] "
               "[--email-poll-ms MS]\n");
  return 2;
}

void handle_line(const DispatchHost& host, const std::string& line) {
  auto request = call_request_parse(line);
  if (!request) {
    print_line(OrderedJson{{"id", nullptr}, {"error", "invalid request: expected {\"id\", \"cmd\", \"args\"}"}});
    return;
  }
  OrderedJson id(request->id);
  Call call{std::move(request->cmd), std::move(request->args), [id](Outcome outcome) {
              OrderedJson line = OrderedJson::object();
              line["id"] = id;
              if (outcome) {
                line["ok"] = std::move(*outcome);
              } else {
                line["error"] = std::move(outcome).error();
              }
              print_line(line);
            },
            std::move(request->text)};
  ipc_handle(host, std::move(call));
}
}  // namespace

int main(int argc, char** argv) {
  // A peer that drops a connection (a mail server, a chat platform, the driver closing our output) fails
  // that write; it never ends the process.
  broken_pipe_signal_ignore();
  // Before anything is started: a signal to end, from here on, ends what was started too.
  end_signals_catch();
  std::string data_dir;
  std::optional<std::string> service_url;
  bool inherited_keyring = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (arg == "--inherited-keyring") {
      inherited_keyring = true;
    } else if (arg == "--email-poll-ms" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      int ms = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), ms).ec != std::errc{} || ms <= 0) return usage();
      email_bot_timings().poll_interval = std::chrono::milliseconds(ms);
    } else if (arg == "--endpoint" && i + 1 < argc) {
      const std::string_view spec = argv[++i];
      const auto eq = spec.find('=');
      if (eq == std::string_view::npos) return usage();
      const std::string_view name = spec.substr(0, eq), url = spec.substr(eq + 1);
      endpoint_override(name, url);
      if (name == "kestrova") service_url = std::string(url);
    } else {
      return usage();
    }
  }
  if (data_dir.empty()) return usage();

  if (inherited_keyring) {
    secret_store_set_keyring(KEY_SPEC_SESSION_KEYRING);
  } else if (!secret_store_use_private_keyring()) {
    std::perror("could not make a private session keyring");
    return 1;
  }

  MainQueue main_queue;
  SetupOptions options;
  options.service_base_url = service_url;
  options.host.emit = [](std::string_view event, const OrderedJson& payload) {
    print_line(OrderedJson{{"event", event}, {"payload", payload}});
  };
  options.host.notify = [](std::string_view title, std::string_view body) {
    print_line(OrderedJson{{"notify", OrderedJson{{"title", std::string(title)}, {"body", std::string(body)}}}});
  };
  auto core = setup_app(data_dir, std::move(options));
  if (!core) {
    std::fprintf(stderr, "Failed to setup app: %s\n", core.error().message.c_str());
    return 1;
  }
  DispatchHost host{*core, [&main_queue](std::function<void()> fn) { main_queue.post(std::move(fn)); }};

  std::atomic<bool> input_done{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      main_queue.post([&host, line] { handle_line(host, line); });
    }
    main_queue.post([&input_done] { input_done = true; });
  });
  main_queue.run_until([&] {
    if (end_signal_received() != 0) return true;  // what is in flight ends with the program
    return input_done && dispatch_tasks_pending() == 0 && run_tasks_pending() == 0 &&
           runs_running_list(**core).empty() && schedule_runs_pending() == 0 &&
           gateway_messages_pending() == 0;
  });
  (*core)->background.cancel();
  app_exit_cleanup();
  // The reader may wait on an input that stays open: the signal ends the process once the cleanup is done.
  if (const int sig = end_signal_received()) end_by_signal(sig);
  (void)tasks_wait_idle(std::chrono::seconds(5));  // let the woken loops return before the process ends
  reader.join();
  return 0;
}
