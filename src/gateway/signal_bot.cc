/*
 * Connects one linked Signal account to the chat gateway through a signal-cli daemon. The bot task
 * starts the daemon, reads its notifications, turns the acceptable ones into chat messages and
 * hands them to the gateway, while outgoing text takes the opposite path through the adapter's
 * send function. Both directions share a process-wide list of sent timestamps: sending fills it,
 * and the parser uses it to drop the bot's own replies when they come back. The link, unlink and
 * install commands use the same daemon, so linking and installing are refused while the bot runs,
 * and unlinking stops the bot first.
 */
#include "gateway/signal_bot.h"

#include <deque>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "gateway/bot_lifecycle.h"
#include "platform/task.h"
#include "platform/text.h"
#include "signal/signal_daemon.h"
#include "signal/signal_install.h"
#include "storage/settings_store.h"

namespace fs = std::filesystem;

namespace {
// Failed starts in a row that are still retried; the third one makes the task give up.
constexpr int kMaxFailedStarts = 2;
// The pause after a daemon that had been running is lost; failed starts use their own growing
// pauses.
constexpr auto kRestartPause = std::chrono::seconds(3);
constexpr std::string_view kLinkPrefix = "sgnl://linkdevice?";
constexpr std::string_view kDeviceName = "Corvane";

struct SentTimestamps {
  std::mutex mu;
  std::deque<std::int64_t> kept;  // guarded by mu
};
// Created on first use and left on the heap, so a task still running while the process exits never
// meets a destroyed mutex.
SentTimestamps& sent_timestamps() {
  static SentTimestamps* kept = new SentTimestamps();  // process-wide, never destroyed
  return *kept;
}

// Gives nothing for a non-object, a missing key, a value of another type or an empty string, so
// callers have one "absent" case to handle.
std::optional<std::string> json_str_nonempty(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer refers into `value` and is valid only as long as that Json lives unchanged.
const Json* member_object(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

// Answers 0 for a missing, non-integer or too large timestamp, so 0 means "no usable time" to the
// callers.
std::int64_t timestamp_of(const Json& object) {
  if (!object.is_object()) return 0;
  auto it = object.find("timestamp");
  if (it == object.end()) return 0;
  // Unsigned values go first because is_number_integer is true for them too; a value above
  // INT64_MAX becomes 0 instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// The key alone decides: an empty groupInfo or groupV2 object still marks a group message.
bool in_group(const Json& message) { return message.contains("groupInfo") || message.contains("groupV2"); }

// Tells a note to self from a message to someone else. The destination may come under any of three
// keys, as a number or an account id, so each one present is compared with both ids of the sender
// and one match is enough.
bool destination_is_source(const Json& sent, const std::optional<std::string>& number,
                           const std::optional<std::string>& account_id) {
  for (std::string_view key : {"destinationNumber", "destination", "destinationUuid"}) {
    auto destination = json_str_nonempty(sent, key);
    if (!destination) continue;
    if ((number && *destination == *number) || (account_id && *destination == *account_id)) return true;
  }
  return false;
}

void status_publish(AppCore& core, bool running, const std::string& account, std::optional<std::string> error) {
  gateway_status_set(core, GatewayStatus{"signal", running, account, std::move(error)});
}

// Strictly greater, so a task's own registration does not count as its successor. No entry at all,
// as after a plain stop, also answers false.
bool signal_task_newer(AppCore& core, std::uint64_t generation) {
  auto state = core.gateway.lock();
  if (!state) return false;
  auto it = (*state)->bots.find("signal");
  return it != (*state)->bots.end() && it->second.generation > generation;
}

bool signal_bot_running(AppCore& core) {
  for (const GatewayStatus& status : gateway_status_list(core))
    if (status.platform == "signal") return status.running;
  return false;
}

// Adds the advice to link again only when the error points at the account. The match is on the
// text and case-sensitive, so rewording the daemon's errors can lose the advice.
std::string give_up_text(const std::string& error) {
  if (error.find("not registered") != std::string::npos || error.find("User") != std::string::npos)
    return fmt::format("{}. Link your Signal account again.", error);
  return error;
}

bool valid_recipient(std::string_view id) {
  // Five characters are the plus sign and four digits: "+1234" passes, while "+123" falls through
  // to the length test below and fails there.
  if (id.size() >= 5 && id[0] == '+') {
    for (char c : id.substr(1))
      if (c < '0' || c > '9') return false;
    return true;
  }
  if (id.size() != 36) return false;
  for (char c : id)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}
}  // namespace

// Hands out a copy made under the lock, so the caller can search it while sends go on adding.
std::vector<std::int64_t> signal_sent_timestamps() {
  std::lock_guard hold(sent_timestamps().mu);
  return {sent_timestamps().kept.begin(), sent_timestamps().kept.end()};
}

// Takes the lock itself, and the mutex is not recursive, so it must not be called with the lock
// held. The oldest entries leave first: after adding 0 to 204, 5 to 204 remain.
void signal_sent_timestamp_add(std::int64_t timestamp) {
  std::lock_guard hold(sent_timestamps().mu);
  sent_timestamps().kept.push_back(timestamp);
  while (sent_timestamps().kept.size() > kSignalSentTimestampsKept) sent_timestamps().kept.pop_front();
}

// Finds the sender first, then reads either a dataMessage (someone wrote to the account) or a
// syncMessage (the user wrote from another device). It touches no shared state; the sent
// timestamps come in as an argument.
std::optional<BotMessage> signal_notification_message(const Json& notification,
                                                      const std::vector<std::int64_t>& own_sent) {
  // An empty optional differs from "receive" too, so a notification without a method is skipped
  // here.
  if (json_str_nonempty(notification, "method") != "receive") return std::nullopt;
  const Json* params = member_object(notification, "params");
  const Json* envelope = params ? member_object(*params, "envelope") : nullptr;
  if (!envelope) return std::nullopt;

  std::optional<std::string> number = json_str_nonempty(*envelope, "sourceNumber");
  // "source" can hold something other than a number, so it stands in for a missing sourceNumber
  // only when it starts with a plus sign.
  if (!number) {
    auto source = json_str_nonempty(*envelope, "source");
    if (source && source->starts_with('+')) number = source;
  }
  const std::optional<std::string> account_id = json_str_nonempty(*envelope, "sourceUuid");
  // The account id is preferred, so a user keeps the same id whether or not an envelope carries
  // the number.
  const std::optional<std::string> user_id = account_id ? account_id : number;
  if (!user_id) return std::nullopt;
  const std::string display = json_str_nonempty(*envelope, "sourceName").value_or(number.value_or(*user_id));

  BotMessage out;
  out.platform = "signal";
  out.user_id = *user_id;
  out.is_direct = true;
  if (const Json* data = member_object(*envelope, "dataMessage")) {
    if (in_group(*data)) return std::nullopt;
    auto text = json_str_nonempty(*data, "message");
    if (!text) return std::nullopt;
    // The envelope's time is used only when the data has no timestamp key; a key with an unusable
    // value gives 0.
    const std::int64_t timestamp = data->contains("timestamp") ? timestamp_of(*data) : timestamp_of(*envelope);
    // Unlike the user id, the chat id prefers the number and falls back to the account id.
    out.chat_id = number.value_or(*user_id);
    out.chat_title = display;
    out.user_name = display;
    // The emptiness test above ran on the untrimmed text, so a message of spaces only passes on
    // with empty text.
    out.text = std::string(trim(*text));
    // Built from sender and time alone, so a second delivery of the same envelope gets the same
    // id.
    out.message_id = fmt::format("{}:{}", *user_id, timestamp);
    return out;
  }
  const Json* sync = member_object(*envelope, "syncMessage");
  const Json* sent = sync ? member_object(*sync, "sentMessage") : nullptr;
  if (!sent || in_group(*sent)) return std::nullopt;
  const std::int64_t timestamp = timestamp_of(*sent);
  // Replies the bot writes to Note to Self come back as sync messages with the timestamp that
  // "send" answered. Without this test the bot would answer itself.
  if (std::find(own_sent.begin(), own_sent.end(), timestamp) != own_sent.end()) return std::nullopt;
  if (!destination_is_source(*sent, number, account_id)) return std::nullopt;
  auto text = json_str_nonempty(*sent, "message");
  if (!text) return std::nullopt;
  // The fixed id that signal_send_params turns into noteToSelf, so a reply returns to the same
  // chat.
  out.chat_id = "self";
  out.chat_title = "Note to Self";
  out.user_name = fmt::format("{} (you)", display);
  out.text = std::string(trim(*text));
  out.message_id = fmt::format("self:{}", timestamp);
  return out;
}

// Each round of the outer loop covers one daemon: start it, read until it stops, pause, start
// again. A failed start that is given up returns at once; every other exit is a cancellation and
// goes through the cleanup at the end.
void signal_bot_run(const AppCoreRef& core, std::string account, Cancel cancel, std::uint64_t generation) {
  int failures = 0;
  while (!cancel.cancelled()) {
    auto daemon = signal_daemon_start(core->data_dir, account, &cancel);
    // Tested before the result, so a start cut short by a stop is neither counted as a failure nor
    // published as an error.
    if (cancel.cancelled()) break;
    if (!daemon) {
      ++failures;
      // An error that mentions "Install" ends the task on the first failure, since waiting does
      // not install the program.
      if (failures > kMaxFailedStarts || daemon.error().find("Install") != std::string::npos) {
        // A task replaced or stopped meanwhile publishes nothing: its stopper has published.
        if (bot_registry_is_current(*core, "signal", generation))
          status_publish(*core, false, account, give_up_text(daemon.error()));
        bot_registry_remove_if_current(*core, "signal", generation);
        return;
      }
      // Pauses 5 seconds after the first failure and 10 after the second.
      if (cancel.wait_for(std::chrono::seconds(5 * failures))) break;
      continue;
    }
    // Only failures in a row count; a daemon that came up clears the earlier ones.
    failures = 0;
    SignalSubscription notifications(*daemon);
    // A stop that came while the daemon was starting has already published the bot as stopped; testing
    // the token here keeps that status.
    if (cancel.cancelled()) break;
    status_publish(*core, true, account, std::nullopt);
    // What an earlier run left unanswered or unsent goes before the new messages.
    gateway_backlog_resume(core, "signal");
    bool restart = false;
    while (!restart) {
      Json notification;
      switch (notifications.next(notification, cancel)) {
        // Cancelled and Stopped both leave the inner loop; the token test after it tells a stop of
        // the bot from a lost daemon.
        case SignalSubscription::Wait::Cancelled:
          restart = true;
          break;
        case SignalSubscription::Wait::Stopped:
          restart = true;
          break;
        // Falling behind is no reason to restart: the daemon still runs and the same subscription
        // is read on.
        case SignalSubscription::Wait::Lagged:
          break;
        case SignalSubscription::Wait::Notification:
          // An envelope delivered twice is recognised by its id in the inbox.
          if (auto message = signal_notification_message(notification, signal_sent_timestamps()))
            gateway_message_spawn(core, std::move(*message));
          break;
      }
    }
    if (cancel.cancelled()) break;
    if (cancel.wait_for(kRestartPause)) break;
  }
  // A restart registers the new task before this one ends, and the new task takes the running daemon
  // over: it is stopped only when no newer task of the bot is registered.
  signal_daemon_stop_unless([&] { return signal_task_newer(*core, generation); });
  bot_registry_remove_if_current(*core, "signal", generation);
}

std::optional<Json> signal_send_params(std::string_view chat_id, std::string_view message) {
  if (chat_id == "self") return Json{{"message", message}, {"noteToSelf", true}};
  if (!valid_recipient(chat_id)) return std::nullopt;
  return Json{{"message", message}, {"recipient", Json::array({chat_id})}};
}

Result<std::string> signal_link_start_async(const AppCoreRef& core) {
  // The bot's daemon runs for an account, while linking needs one started without an account.
  if (signal_bot_running(*core)) return fail("VALIDATION_ERROR", "Stop the Signal bot first", 400);
  // This daemon is left running on success, because signal_link_finish_async must reach the same
  // process to complete the link.
  auto daemon = signal_daemon_start(core->data_dir, std::nullopt, &core->background);
  if (!daemon) return fail("SIGNAL_LINK_FAILED", daemon.error(), 502);
  auto result = signal_rpc_call(*daemon, "startLink", Json::object(), kSignalStartLinkTimeout, &core->background);
  if (!result) return fail("SIGNAL_LINK_FAILED", result.error(), 502);
  if (result->is_object() && result->contains("deviceLinkUri") && (*result)["deviceLinkUri"].is_string())
    return (*result)["deviceLinkUri"].get<std::string>();
  return fail("SIGNAL_LINK_FAILED", "Signal did not return a link code", 502);
}

Result<std::string> signal_link_finish_async(const AppCoreRef& core, std::string_view uri) {
  const std::string link(trim(uri));
  // Checked before any daemon is started, so a wrong paste costs nothing.
  if (!link.starts_with(kLinkPrefix)) return fail("SIGNAL_LINK_FAILED", "Invalid link code", 502);
  auto daemon = signal_daemon_start(core->data_dir, std::nullopt, &core->background);
  if (!daemon) return fail("SIGNAL_LINK_FAILED", daemon.error(), 502);
  auto result = signal_rpc_call(*daemon, "finishLink", Json{{"deviceLinkUri", link}, {"deviceName", kDeviceName}},
                                kSignalFinishLinkTimeout, &core->background);
  if (!result) return fail("SIGNAL_LINK_FAILED", result.error(), 502);
  std::optional<std::string> account;
  if (result->is_object()) {
    // The number is preferred as the account name; the aci serves only when there is no number.
    if (auto number = result->find("number"); number != result->end() && number->is_string())
      account = number->get<std::string>();
    else if (auto aci = result->find("aci"); aci != result->end() && aci->is_string())
      account = aci->get<std::string>();
  }
  if (!account) return fail("SIGNAL_LINK_FAILED", "Signal did not return the account", 502);
  // Ends the daemon that was started without an account; the bot task starts its own for the
  // linked one.
  signal_daemon_stop();
  AppConfig config = TRY(config_load(*core->db));
  config.signal.account = *account;
  TRY(config_save(*core->db, config));
  return *account;
}

Result<void> signal_unlink_async(const AppCoreRef& core) {
  // Bot first, then daemon, then files: otherwise the bot task could start the daemon again, or
  // the daemon could still be using the directory being deleted.
  gateway_stop(*core, "signal");
  signal_daemon_stop();
  std::error_code ec;
  // With the error_code overload a failed removal does not throw, and the account is cleared from
  // the settings all the same.
  fs::remove_all(signal_data_dir(core->data_dir), ec);
  AppConfig config = TRY(config_load(*core->db));
  config.signal.account.reset();
  config.signal.enabled = false;
  return config_save(*core->db, config);
}

Result<std::string> signal_install_async(const AppCoreRef& core) {
  if (signal_bot_running(*core)) return fail("VALIDATION_ERROR", "Stop the Signal bot before updating", 400);
  signal_daemon_stop();
  // The swap answers the previous value, so of two callers only one goes on. The refused one must
  // not clear the flag, which belongs to the other.
  if (signal_installing_swap(true)) return fail("SIGNAL_INSTALL_FAILED", "Signal is already being installed", 502);
  auto emit = [&core](std::string_view stage, std::optional<int> percent, std::string_view text) {
    core->emit("signal-setup", OrderedJson{{"stage", stage}, {"percent", nullable_json(percent)}, {"text", text}});
  };
  auto installed = signal_install_run(core->data_dir, emit, &core->background);
  // Cleared before the result is examined, so a failed installation can be tried again.
  signal_installing_swap(false);
  if (!installed) {
    emit("error", std::nullopt, installed.error());
    return fail("SIGNAL_INSTALL_FAILED", installed.error(), 502);
  }
  emit("done", 100, *installed);
  return *installed;
}

namespace {
// One message through the running daemon. A daemon that is not running yet (a restart of the bot) or a
// call that failed may pass; an unlinked account or a recipient that is no number stays refused.
std::expected<void, SendFailure> signal_send(AppCore& core, std::string_view chat_id, const std::string& message) {
  auto config = config_load(*core.db);
  if (!config || !config->signal.account) return std::unexpected(send_refused("Link your Signal account first"));
  auto params = signal_send_params(chat_id, message);
  if (!params) return std::unexpected(send_refused("Invalid Signal recipient"));
  // Only looks up a daemon and never starts one; that is the bot task's work.
  SignalDaemonRef daemon = signal_daemon_lookup(config->signal.account);
  if (!daemon) return std::unexpected(send_transient("The Signal bot is not running"));
  auto sent = signal_rpc_call(daemon, "send", *params, kSignalSendTimeout);
  if (!sent) return std::unexpected(send_transient(sent.error()));
  // Remembers the timestamp for signal_notification_message. An answer without a usable one still
  // counts as sent.
  if (sent->is_object()) {
    auto stamp = sent->find("timestamp");
    if (stamp != sent->end() && stamp->is_number_unsigned() &&
        stamp->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      signal_sent_timestamp_add(static_cast<std::int64_t>(stamp->get<std::uint64_t>()));
  }
  return {};
}

// The settings' linked account, once signal-cli is installed.
std::expected<std::string, std::string> signal_credential(AppCore& core) {
  auto config = config_load(*core.db);
  if (!config) return std::unexpected(config.error().message);
  // Tested before the account, so a user with neither is told to install first.
  if (!signal_cli_locate(core.data_dir)) return std::unexpected("Install Signal support first");
  if (!config->signal.account) return std::unexpected("Link your Signal account first");
  return std::move(*config->signal.account);
}
}  // namespace

// The gateway reaches this bot through these entries; `config` is a member pointer that selects
// the Signal section of whichever AppConfig is at hand. constinit fills the table at compile time,
// so it is ready before any dynamic initialisation.
constinit const BotAdapter kSignalAdapter{.name = "signal",
                                          .label = "Signal",
                                          .config = &AppConfig::signal,
                                          .credential = signal_credential,
                                          .run = signal_bot_run,
                                          .message_chars = 2000,
                                          .send = signal_send,
                                          .answers_wrong_code = false};
