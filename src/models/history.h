// The stored messages of a session turned into the model conversation that every native request starts
// from: the latest summary replaces what it covers, command-line activity rows stay out, and a tool call
// that never got its result is answered as interrupted so that every back end accepts the conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "models/blocks.h"
#include "storage/sessions_store.h"

inline constexpr const char* kInterruptedToolResult = "Interrupted before this tool ran.";

// What the model reads for a stopped request's mark (kStoppedRole, storage/sessions_store.h): a turn the
// user stopped (Stop in the window, /stop in a chat), or one a previous process was stopped in. Whoever
// answers requests left unanswered (after a restart, say) passes over a user row that such a row names.
inline constexpr std::string_view kStoppedRequestNote =
    "[The user stopped the request above before it was finished. Do not carry it out or resume it unless the "
    "user asks for it again.]";

// One stored row as the conversation needs it. Stored rows never change, so a row is decoded once and the
// result kept for as long as the row exists.
struct HistoryRow {
  std::int64_t id = 0;
  std::optional<TurnRole> role;  // none: a row that is not part of the model conversation
  std::vector<Block> blocks;     // empty: the row says nothing to a model
  std::optional<std::string> summary;  // a summary row's text, covering the rows up to summary_up_to
  std::int64_t summary_up_to = 0;
};

// Never fails: what cannot be read falls back to the row's text or is left out.
HistoryRow history_row_decode(const StoredMessage& message);
// The same from the row's stored text; a payload in the exact form blocks are stored in is read straight
// into blocks, anything else as history_row_decode of the parsed row reads it.
HistoryRow history_row_decode(StoredMessageText&& message);
// Decoded rows in id order to turns.
std::vector<ModelTurn> history_turns(const std::vector<HistoryRow>& rows);
// The turns that the rows after the first `known` add to the turns of those (whose last is `last_turn`),
// when history_turns of all the rows is the earlier turns followed by these; none when it is not (a later
// row is a summary, or the first later turn joins the last earlier one or answers its calls).
std::optional<std::vector<ModelTurn>> history_turns_after(const std::vector<HistoryRow>& rows, std::size_t known,
                                                          const ModelTurn& last_turn);
// Rows in id order to turns: both steps at once.
std::vector<ModelTurn> history_to_turns(const std::vector<StoredMessage>& messages);
