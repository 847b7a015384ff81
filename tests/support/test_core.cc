#include "support/test_core.h"

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "agents/agents.h"
#include "desktop/app_setup.h"
#include "platform/broken_pipe.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

// The tests, the fakes and the benchmarks that link this run like the program: a peer that drops its end
// of a connection fails the write instead of ending the test binary. Set while the binary loads, before
// any test or thread starts.
[[maybe_unused]] const bool kBrokenPipeIgnored = (broken_pipe_signal_ignore(), true);

void use_private_keyring() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!secret_store_use_private_keyring()) std::abort();
  });
}

TestCore::TestCore() {
  use_private_keyring();
  SetupOptions options;
  options.service_base_url = "http://127.0.0.1:9";
  // Bot and run tasks emit from their own threads: one at a time.
  options.host.emit = [this](std::string_view event, const OrderedJson& payload) {
    std::lock_guard hold(events_mu);
    events.emplace_back(std::string(event), Json(payload));
    event_texts.push_back(json_dump(payload));
  };
  options.host.notify = [this](std::string_view title, std::string_view body) {
    std::lock_guard hold(events_mu);
    events.emplace_back("notify", Json{{"title", std::string(title)}, {"body", std::string(body)}});
    event_texts.push_back(json_dump(events.back().second));
  };
  options.loops = BackgroundLoops::Off;  // tests drive the scheduler and the monitor themselves
  auto made = setup_app(dir.path(), std::move(options));
  if (!made) std::abort();
  core = *made;
}

Outcome TestCore::call(std::string_view name, Json args) {
  std::promise<Outcome> answer;
  auto future = answer.get_future();
  DispatchHost host{core, nullptr};
  ipc_handle(host, Call{std::string(name), std::move(args), [&answer](Outcome outcome) {
                          answer.set_value(std::move(outcome));
                        }});
  return future.get();
}

std::string pending_approval_wait(AppCore& core) {
  for (int i = 0; i < 1000; ++i) {
    {
      auto approvals = core.approvals.lock();
      if (approvals && !(*approvals)->empty()) return (*approvals)->begin()->first;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

bool agent_answering_bot(AppCore& core, const std::string& model_url, BotConfig AppConfig::*bot,
                         const std::function<void(AppConfig&)>& adjust) {
  AppConfig config = app_config_default();
  config.openai = OpenAiConfig{model_url, "test-model"};
  (config.*bot).engine = "openai";
  if (adjust) adjust(config);
  return config_save(*core.db, config) &&
         agent_upsert(*core.db, core.workspace_dir, std::nullopt, AgentInput{.name = "Ada", .priority = {"openai"}});
}
