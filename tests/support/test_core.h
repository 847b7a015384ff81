// An application state on a temporary data folder, for tests of commands and tasks. Secrets go to a
// private session keyring joined once per test process.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_core.h"
#include "desktop/dispatcher.h"
#include "storage/app_config.h"
#include "support/temp_dir.h"

struct TestCore {
  TempDir dir;
  AppCoreRef core;
  std::vector<std::pair<std::string, Json>> events;  // every event the back end sent
  std::vector<std::string> event_texts;  // the same events' payloads as sent, keys in their order
  std::mutex events_mu;                   // held while an event is added

  TestCore();
  // Runs a command through the dispatcher as the interface would and answers its outcome (task
  // commands are waited for).
  Outcome call(std::string_view name, Json args = Json::object());
};

// The id of a pending approval, waiting up to ten seconds for one to be asked; empty when none came.
std::string pending_approval_wait(AppCore& core);

// The chat bots' usual test set-up: the agent "Ada", answering through the OpenAI-compatible model at
// `model_url`, and the bot `bot` (&AppConfig::telegram, ::slack, ...) handing its messages to that engine;
// `adjust` changes the other settings before they are saved. False when either could not be saved.
bool agent_answering_bot(AppCore& core, const std::string& model_url, BotConfig AppConfig::*bot,
                         const std::function<void(AppConfig&)>& adjust = {});

// Joins a fresh session keyring for this process (once) and points the secret store at it.
void use_private_keyring();
