// Sessions and their messages, with full-text search over the messages.
//
// Free functions over the shared connection; each holds db_lock for its whole call. Lookups of one row
// answer an absent value when no row matches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "storage/db.h"

struct Session {
  std::string id;
  std::string title;
  std::string engine;
  std::optional<std::string> model;
  std::optional<std::string> workdir;
  std::string origin = "desktop";
  std::optional<std::string> origin_key;
  std::optional<std::string> external_id;
  std::string permission_mode = "acceptEdits";
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> agent_id;
  bool operator==(const Session&) const = default;
};

struct StoredMessage {
  std::int64_t id = 0;
  std::string session_id;
  std::string role;
  std::string content;
  std::optional<Json> payload;
  std::int64_t created_at = 0;
  std::optional<std::string> agent_id;
};

struct MessageSearchHit {
  std::string session_id;
  std::string session_title;
  std::string role;
  std::string snippet;
  std::int64_t created_at = 0;
};

extern const char* const kSessionColumns;

[[nodiscard]] Result<std::optional<Session>> db_session_get(Db& db, std::string_view id);
[[nodiscard]] Result<std::optional<Session>> db_session_by_origin_key(Db& db, std::string_view origin_key);
[[nodiscard]] Result<std::vector<Session>> db_sessions_list(Db& db, std::int64_t limit);
[[nodiscard]] Result<void> db_session_insert(Db& db, const Session& session);
// The same through a guard the caller holds (inside its transaction, say).
[[nodiscard]] Result<void> db_session_insert(DbGuard& conn, const Session& session);
[[nodiscard]] Result<void> db_session_update(Db& db, const Session& session);
[[nodiscard]] Result<void> db_session_update(DbGuard& conn, const Session& session);
[[nodiscard]] Result<std::int64_t> sessions_count(Db& db);

[[nodiscard]] Result<std::vector<StoredMessage>> db_messages_list(Db& db, std::string_view session_id);
// The same list as the JSON text of its records (stored_message_json's, in order), written straight from
// the rows: a payload's stored text goes as it stands when reading the row would give a value (one JSON
// value within the nesting limit), otherwise null, as in the records. For a long conversation this is
// several times quicker than reading the records and writing them out again.
[[nodiscard]] Result<std::string> db_messages_list_json(Db& db, std::string_view session_id);
// The ids of the session's messages in order: enough to tell which rows came or went since a read.
[[nodiscard]] Result<std::vector<std::int64_t>> db_message_ids(Db& db, std::string_view session_id);
// How many of the session's messages have an id of at most `last_id`.
[[nodiscard]] Result<std::int64_t> db_message_count_through(Db& db, std::string_view session_id, std::int64_t last_id);
// The session's messages stored after the given id, in id order.
[[nodiscard]] Result<std::vector<StoredMessage>> db_messages_after(Db& db, std::string_view session_id,
                                                                   std::int64_t after_id);
// A stored message as far as the model conversation needs it, its payload the stored text as it stands
// (none when the column is null), so that a reader can decode it without building a JSON value first.
struct StoredMessageText {
  std::int64_t id = 0;
  std::string role;
  std::string content;
  std::optional<std::string> payload;
};
// The session's messages stored after the given id, in id order, in that form.
[[nodiscard]] Result<std::vector<StoredMessageText>> db_messages_after_text(Db& db, std::string_view session_id,
                                                                            std::int64_t after_id);
// Inserts the message and moves the session's updated_at to the same time, under one hold of the lock.
[[nodiscard]] Result<StoredMessage> db_message_insert(Db& db, std::string_view session_id, std::string_view role,
                                                      std::string_view content, const std::optional<Json>& payload);
// The same two statements through a guard the caller holds, inside the caller's transaction.
[[nodiscard]] Result<StoredMessage> db_message_insert(DbGuard& conn, std::string_view session_id,
                                                      std::string_view role, std::string_view content,
                                                      const std::optional<Json>& payload);
[[nodiscard]] Result<std::int64_t> db_message_max_id(Db& db, std::string_view session_id);

// The row that closes a request its run never finished: after the user's Stop, and for a run that a
// previous process was stopped in. Role "stopped", no text, payload {"userRowId": the id of the user row it
// closes}. The user's text stays in the conversation and the row tells the model that the request was
// called off, so that a later message (which joins the same user turn) is not read as a request to carry
// it out after all.
inline constexpr std::string_view kStoppedRole = "stopped";
[[nodiscard]] Result<StoredMessage> db_message_stopped_mark(DbGuard& conn, std::string_view session_id,
                                                            std::int64_t user_row);
[[nodiscard]] Result<StoredMessage> db_message_stopped_mark(Db& db, std::string_view session_id, std::int64_t user_row);

// What a reader of a session's rows needs to know of deletions since its last read, so that it can trust
// the rows it keeps without counting them again. `lowest_deleted` is the lowest id of the session's rows
// deleted through this connection since the last take for the session; `outside` changes when the table
// may have changed in a way not tracked so (a commit by another connection, or more sessions with
// deletions than are tracked), and is none for a connection that does not report its deletions. A reader
// trusts its rows only while `outside` is the same as at its last take.
struct MessageDeletions {
  std::optional<std::int64_t> lowest_deleted;
  std::optional<std::pair<std::int64_t, std::uint64_t>> outside;
};
// Takes the session's deletions (the next take starts afresh) with the current outside mark.
[[nodiscard]] Result<MessageDeletions> db_message_deletions_take(Db& db, std::string_view session_id);
// Has the connection report every deleted message row to its tracker (a temporary trigger).
[[nodiscard]] Result<void> db_message_deletions_watch(sqlite3* conn);

// A message row as it lies in the store, its payload the stored text unread: for copying many rows out.
struct RawMessage {
  std::string session_id;
  std::string role;
  std::string content;
  std::optional<std::string> payload;
  std::int64_t created_at = 0;
};
// Every stored message in order of session id, then id, each handed to `take` as it is read; one scan
// under one hold of the lock.
[[nodiscard]] Result<void> db_messages_each(Db& db, const std::function<void(RawMessage&)>& take);
// Every word of the query must occur; best match first. No words: empty, without touching the database.
[[nodiscard]] Result<std::vector<MessageSearchHit>> db_messages_search(Db& db, std::string_view query,
                                                                       std::int64_t limit);
// The full-text query for a search text: each word stripped of double quotes, quoted, joined by blanks.
// Empty when no word is left.
std::string fts_query_from_text(std::string_view query);

// JSON forms, keys in declaration order, absent optionals as null.
OrderedJson session_json(const Session& session);
OrderedJson stored_message_json(const StoredMessage& message);
OrderedJson message_search_hit_json(const MessageSearchHit& hit);
