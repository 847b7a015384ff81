#include "gateway/email_bot.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "gateway/bot_lifecycle.h"
#include "gateway/bot_message.h"
#include "mail/email_reply.h"
#include "mail/imap_client.h"
#include "mail/smtp_client.h"
#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/random.h"
#include "platform/text.h"
#include "storage/schedules_store.h"
#include "storage/secret_origin.h"
#include "storage/gateway_store.h"
#include "storage/secret_store.h"
#include "storage/settings_store.h"

namespace {
constexpr std::string_view kPlatform = "email";
constexpr std::size_t kFetchesPerPass = 20;
constexpr std::uint64_t kFetchBytes = 1'048'576;

// How far back the bot reads after it was away (stopped, or the computer off): mail that arrived within the
// last three days, at most the newest fifty messages of them, oldest first. Older mail, or more, is left
// unread rather than answered days late or in a flood.
constexpr int kCatchUpDays = 3;
constexpr std::size_t kCatchUpMessages = 50;
constexpr std::string_view kCursorKey = "emailCursor";

struct MailboxCursor {
  std::uint64_t uid_validity = 0;
  std::uint64_t last_uid = 0;
  bool from_disk = false;  // read from the database at the task's start; not yet checked against the mailbox
};

// The mailbox a cursor belongs to: another account or server starts afresh.
std::string mailbox_name(const EmailServerConfig& server) {
  return fmt::format("{}@{}:{}", mail_sign_in_name(server), server.imap_host, server.imap_port);
}

std::optional<MailboxCursor> cursor_load(AppCore& core, const EmailServerConfig& server) {
  auto stored = settings_get(*core.db, kCursorKey);
  if (!stored || !*stored || !(*stored)->is_object()) return std::nullopt;
  const Json& value = **stored;
  if (json_raw_str_arg(value, "mailbox") != mailbox_name(server)) return std::nullopt;
  auto validity = value.find("uidValidity");
  auto last = value.find("lastUid");
  if (validity == value.end() || last == value.end() || !validity->is_number_unsigned() || !last->is_number_unsigned())
    return std::nullopt;
  return MailboxCursor{validity->get<std::uint64_t>(), last->get<std::uint64_t>(), true};
}

void cursor_save(AppCore& core, const EmailServerConfig& server, const MailboxCursor& cursor) {
  const Json value{{"mailbox", mailbox_name(server)}, {"uidValidity", cursor.uid_validity}, {"lastUid", cursor.last_uid}};
  if (auto saved = settings_put(*core.db, kCursorKey, value); !saved)
    fmt::print(stderr, "email: could not keep the mailbox position: {}\n", saved.error().message);
}

// The threads replies go under, kept on the disk as well: a message answered after a restart (from the inbox,
// or a reply resumed from the outbox) still goes into its sender's thread. Only the latest senders are kept.
constexpr std::string_view kThreadsKey = "emailThreads";
constexpr std::size_t kThreadsKept = 100;

Json thread_json(const EmailThreadRef& ref, std::int64_t at) {
  return Json{{"subject", ref.subject}, {"messageId", ref.message_id}, {"references", ref.references}, {"at", at}};
}

// The IMAP date (SINCE's "15-Dec-2026") of the first day that a catch-up reads.
std::string catch_up_since() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t at = static_cast<std::time_t>(now_ms() / 1000) - kCatchUpDays * 24 * 3600;
  std::tm day{};
  gmtime_r(&at, &day);
  return fmt::format("{}-{}-{}", day.tm_mday, kMonths[day.tm_mon], day.tm_year + 1900);
}

// A cursor kept from an earlier run: the mail that arrived meanwhile is read from it, within the bound
// above. Answers the cursor to go on from, or a failure of the search.
MailResult<MailboxCursor> cursor_catch_up(ImapSession& session, MailboxCursor cursor, std::uint64_t next_uid) {
  auto found = imap_command(session, fmt::format("UID SEARCH UID {}:* SINCE {}", cursor.last_uid + 1, catch_up_since()));
  if (!found) return std::unexpected(found.error());
  std::vector<std::uint64_t> uids = imap_search_parse(*found);
  std::erase_if(uids, [&](std::uint64_t uid) { return uid <= cursor.last_uid; });
  std::sort(uids.begin(), uids.end());
  if (uids.size() > kCatchUpMessages) uids.erase(uids.begin(), uids.end() - kCatchUpMessages);
  // Everything before the first message within the bound is passed over.
  cursor.last_uid = uids.empty() ? std::max(cursor.last_uid, next_uid == 0 ? 0 : next_uid - 1) : uids.front() - 1;
  cursor.from_disk = false;
  return cursor;
}

// How one connection ended.
enum class SessionEnd { Transient, SignInFailed, Cancelled };

struct SessionOutcome {
  SessionEnd end = SessionEnd::Transient;
  std::string error;    // the sign-in failure's text
  bool worked = false;  // it signed in and read the mailbox: its end was routine (a server's idle limit)
};

// The message bytes of a FETCH answer: the first literal of the first response that carries one.
const std::string* fetched_message(const std::vector<ImapResponse>& responses) {
  for (const ImapResponse& response : responses)
    if (!response.literals.empty()) return &response.literals.front();
  return nullptr;
}

// One connection: sign in, select, then poll until a failure or the cancellation.
SessionOutcome mailbox_session(const AppCoreRef& core, const EmailServerConfig& server, std::string_view password,
                               std::optional<MailboxCursor>& cursor, const Cancel& cancel) {
  auto session = imap_greeting_read(server);
  if (!session) return {};
  if (auto login = imap_login(*session, mail_sign_in_name(server), password); !login)
    return {SessionEnd::SignInFailed, std::move(login).error()};
  auto selected = imap_inbox_select(*session);
  if (!selected) return {};
  const auto [validity, next_uid] = *selected;
  // Mail already in the INBOX when the bot first connects to a mailbox, or in a mailbox whose UIDs were
  // renumbered, is never read. The position is kept in the database: after a reconnection or a restart,
  // what arrived meanwhile is read (after a restart within the catch-up bound).
  if (!cursor || cursor->uid_validity != validity) {
    cursor = MailboxCursor{validity, next_uid == 0 ? 0 : next_uid - 1};
    cursor_save(*core, server, *cursor);
  } else if (cursor->from_disk) {
    auto caught_up = cursor_catch_up(*session, *cursor, next_uid);
    if (!caught_up) return {};
    cursor = *caught_up;
    cursor_save(*core, server, *cursor);
  }
  if (!cancel.cancelled()) {
    email_status_publish(*core, true, server.address, std::nullopt);
    // What an earlier run left unanswered or unsent goes before the new mail.
    gateway_backlog_resume(core, kPlatform);
  }
  const SessionOutcome dropped{SessionEnd::Transient, {}, true};

  for (;;) {
    auto found = imap_command(*session, fmt::format("UID SEARCH UID {}:*", cursor->last_uid + 1));
    if (!found) return dropped;
    std::vector<std::uint64_t> uids = imap_search_parse(*found);
    std::erase_if(uids, [&](std::uint64_t uid) { return uid <= cursor->last_uid; });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.size() > kFetchesPerPass) uids.resize(kFetchesPerPass);
    {
      // The mail of one pass (a catch-up's among it) is taken up a sender's together, once the pass is read.
      GatewayBatch together(core, std::string(kPlatform));
      for (std::uint64_t uid : uids) {
        auto fetched = imap_command(*session, fmt::format("UID FETCH {} (BODY.PEEK[]<0.{}>)", uid, kFetchBytes));
        if (!fetched) return dropped;
        // The message is kept in the inbox (when it reaches the agent) before the cursor passes it; from
        // here on it counts as taken, whatever becomes of it. One that could not be kept ends the pass
        // short of it: the next pass reads it again.
        const std::string* message = fetched_message(*fetched);
        if (message && !email_message_handle(core, *message, uid, server)) break;
        cursor = MailboxCursor{validity, uid};
        cursor_save(*core, server, *cursor);
      }
    }
    if (cancel.wait_for(email_bot_timings().poll_interval)) {
      (void)imap_command(*session, "LOGOUT");
      return {SessionEnd::Cancelled, {}};
    }
    if (!imap_command(*session, "NOOP")) return dropped;
  }
}

std::string chat_title_of(const IncomingEmail& mail) {
  return mail.from_name.empty() ? mail.from : fmt::format("{} <{}>", mail.from_name, mail.from);
}
}  // namespace

EmailBotTimings& email_bot_timings() {
  static EmailBotTimings timings;
  return timings;
}

std::int64_t email_backoff_next(std::int64_t seconds) {
  return std::min(seconds * 2, email_bot_timings().max_backoff_s);
}

void email_status_publish(AppCore& core, bool running, std::optional<std::string> address,
                          std::optional<std::string> error) {
  gateway_status_set(core, GatewayStatus{std::string(kPlatform), running, std::move(address), std::move(error)});
}

std::string email_unverified_text(std::string_view from) {
  return fmt::format(
      "Ignored a message from {}: its sender could not be verified (no DMARC/DKIM/SPF pass from the mail server).",
      from);
}

void email_bot_run(const AppCoreRef& core, std::string password, Cancel cancel, std::uint64_t generation) {
  const auto finish = [&] { bot_registry_remove_if_current(*core, kPlatform, generation); };
  auto config = config_load(*core->db);
  if (!config) {
    email_status_publish(*core, false, std::nullopt, config.error().message);
    return finish();
  }
  auto server = email_account_validate(config->email_server);
  if (!server) {
    email_status_publish(*core, false, std::nullopt, server.error());
    return finish();
  }
  // The servers come from the settings document, which any program of the user can rewrite: the password
  // goes only to the servers it was saved with.
  if (auto confirmed = email_servers_check(*server); !confirmed) {
    email_status_publish(*core, false, std::nullopt, confirmed.error().message);
    return finish();
  }
  std::int64_t backoff = email_bot_timings().first_backoff_s;
  std::optional<MailboxCursor> cursor = cursor_load(*core, *server);
  for (;;) {
    SessionOutcome outcome = mailbox_session(core, *server, password, cursor, cancel);
    if (outcome.end == SessionEnd::Cancelled) return finish();
    if (outcome.end == SessionEnd::SignInFailed) {
      // A refused sign-in is never retried: a wrong password would otherwise lock the account.
      if (!cancel.cancelled()) email_status_publish(*core, false, server->address, std::move(outcome.error));
      return finish();
    }
    // Servers end idle sessions routinely: after one that worked, the waits start again from the shortest.
    if (outcome.worked) backoff = email_bot_timings().first_backoff_s;
    if (cancel.wait_for(backoff * email_bot_timings().backoff_unit)) return finish();
    backoff = email_backoff_next(backoff);
  }
}

bool email_message_handle(const AppCoreRef& core, std::string_view message, std::uint64_t uid,
                          const EmailServerConfig& server) {
  const std::string_view own_address = server.address;
  const IncomingEmail mail = incoming_email_parse(message, mail_trust_for(server));
  const std::string prompt = email_prompt_text(mail);
  if (!mail.from.empty() && mail.from != own_address && !mail.automatic && mail.verified && !trim(prompt).empty()) {
    email_thread_remember(*core, mail.from, EmailThreadRef{mail.subject, mail.message_id, mail.references});
    BotMessage out{.platform = std::string(kPlatform),
                   .chat_id = mail.from,
                   .chat_title = chat_title_of(mail),
                   .user_id = mail.from,
                   .user_name = mail.from,
                   .text = prompt,
                   .message_id = mail.message_id.empty() ? fmt::format("uid-{}", uid) : mail.message_id,
                   .is_direct = true};
    bool kept = true;
    gateway_message_spawn(core, std::move(out), nullptr, BotMessageHooks{.unkept = [&kept] { kept = false; }});
    return kept;
  }
  if (mail.verified || mail.automatic || mail.from == own_address) return true;
  const bool allowed = db_gateway_allow_count(*core->db, kPlatform, mail.from).value_or(false);
  if (allowed || prompt.starts_with("/pair"))
    email_status_publish(*core, true, std::string(own_address), email_unverified_text(mail.from));
  return true;
}

void email_thread_remember(AppCore& core, const std::string& address, const EmailThreadRef& ref) {
  // Held while the disk copy is read and written back: two mails handled at once must not drop each other's
  // sender.
  auto threads = email_reply_threads().lock();
  if (threads) (**threads)[address] = ref;
  auto stored = settings_get(*core.db, kThreadsKey);
  Json kept = stored && *stored && (*stored)->is_object() ? **stored : Json::object();
  kept[address] = thread_json(ref, now_ms());
  while (kept.size() > kThreadsKept) {
    auto oldest = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (json_int_arg(*it, "at").value_or(0) < json_int_arg(*oldest, "at").value_or(0)) oldest = it;
    kept.erase(oldest);
  }
  if (auto saved = settings_put(*core.db, kThreadsKey, kept); !saved)
    fmt::print(stderr, "email: could not keep a reply thread: {}\n", saved.error().message);
}

std::optional<EmailThreadRef> email_thread_of(AppCore& core, const std::string& address) {
  if (auto threads = email_reply_threads().lock()) {
    if (auto it = (*threads)->find(address); it != (*threads)->end()) return it->second;
  }
  auto stored = settings_get(*core.db, kThreadsKey);
  if (!stored || !*stored || !(*stored)->is_object()) return std::nullopt;
  auto found = (*stored)->find(address);
  if (found == (*stored)->end() || !found->is_object()) return std::nullopt;
  const Json* entry = &*found;
  EmailThreadRef ref{json_raw_str_arg(*entry, "subject").value_or(""), json_raw_str_arg(*entry, "messageId").value_or(""),
                     json_raw_str_arg(*entry, "references").value_or("")};
  if (auto threads = email_reply_threads().lock()) (**threads).emplace(address, ref);
  return ref;
}

std::expected<void, std::string> email_reply_send(AppCore& core, std::string_view chat_id, std::string_view text) {
  const std::string recipient = to_lower_ascii(trim(chat_id));
  if (!email_address_valid(recipient)) return std::unexpected(std::string(kInvalidEmailAddress));
  auto password = secret_store_get("email-password");
  if (!password) return std::unexpected(std::string(kEmailPasswordNotSet));
  auto config = config_load(*core.db);
  if (!config) return std::unexpected(config.error().message);
  const EmailServerConfig& server = config->email_server;
  std::optional<EmailThreadRef> thread = email_thread_of(core, recipient);
  const EmailReplyDraft draft{.from_address = server.address,
                              .recipient = recipient,
                              .text = std::string(text),
                              .thread = std::move(thread),
                              .message_id = fmt::format("<{}@kestrova-agent>", uuid_v4()),
                              .date = mail_date_format(now_ms() / 1000)};
  if (auto confirmed = email_servers_check(server); !confirmed) return std::unexpected(confirmed.error().message);
  return email_reply_deliver(server, *password, recipient, email_reply_compose(draft));
}

namespace {
// One reply by SMTP. A connection that failed or was cut, or a server that is busy, may pass; a bad
// address, a missing password or a message the server refused for good stays.
std::expected<void, SendFailure> email_send(AppCore& core, std::string_view chat_id, const std::string& message) {
  auto sent = email_reply_send(core, chat_id, message);
  if (sent) return {};
  const std::string& error = sent.error();
  if (error == kEmailPasswordNotSet) return std::unexpected(send_no_credential(error));
  if (error == kInvalidEmailAddress || error.starts_with("Sending failed (5"))
    return std::unexpected(send_refused(error));
  return std::unexpected(send_transient(error));
}

std::expected<std::string, std::string> email_credential(AppCore&) {
  auto password = secret_store_get("email-password");
  if (!password) return std::unexpected("Sign in to your mailbox first");
  return std::move(*password);
}
}  // namespace

constinit const BotAdapter kEmailAdapter{.name = "email",
                                         .label = "Email",
                                         .config = &AppConfig::email,
                                         .credential = email_credential,
                                         .run = email_bot_run,
                                         .send = email_send,
                                         .answers_wrong_code = false};
