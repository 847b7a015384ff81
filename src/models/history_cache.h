// The conversation of a session kept in memory between its turns. A native turn starts from every stored
// row of its session; decoding them all and writing them all out again for the model on every turn is
// most of the turn's own cost on a long session. Stored rows never change (they are only added, or deleted
// with their session), so each row is decoded once, the turns of the rows a run started from are taken
// over from that run, and the chat-completions text of each turn is kept as long as the turn stays the
// same. The database stays the record: each take reads which rows exist now.
#pragma once

#include <string>
#include <vector>

#include "app/app_core.h"
#include "models/blocks.h"
#include "models/model_formats.h"
#include "platform/result.h"

// The sessions whose conversations are kept; the one used longest ago goes first.
inline constexpr std::size_t kHistoriesKept = 8;

struct HistoryState {
  std::vector<ModelTurn> turns;
  OpenAiWireCache wire;  // texts of a prefix of `turns`
};

// The session's conversation as history_to_turns gives it for the stored rows, reading and decoding only
// rows that were not read before, with the wire texts of the turns that did not change since the last give.
[[nodiscard]] Result<HistoryState> history_take(AppCore& core, const std::string& session_id);
// Keeps the run's conversation and its wire texts for the session's next take.
void history_give(AppCore& core, const std::string& session_id, HistoryState state);
