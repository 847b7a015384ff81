#include "models/history.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/text.h"

namespace {
// The row's blocks; none when the row says nothing to a model.
std::vector<Block> row_blocks(const StoredMessage& m) {
  if (m.payload && m.payload->is_object()) {
    if (m.payload->contains("cliTool")) return {};
    auto list = m.payload->find("blocks");
    if (list != m.payload->end() && list->is_array()) {
      std::vector<Block> blocks;
      bool readable = true;
      for (const Json& item : *list) {
        auto block = block_deserialize(item);
        if (!block) {
          readable = false;
          break;
        }
        blocks.push_back(std::move(*block));
      }
      if (readable) return blocks;
    }
  }
  if (trim(m.content).empty()) return {};
  return {TextBlock{m.content}};
}

std::optional<TurnRole> row_role(const std::string& role) {
  if (role == "assistant") return TurnRole::Assistant;
  if (role == "user" || role == "tool") return TurnRole::User;
  return std::nullopt;
}

bool has_result_for(const ModelTurn& turn, const std::string& id) {
  return std::ranges::any_of(turn.content, [&](const Block& b) {
    const auto* result = std::get_if<ToolResultBlock>(&b);
    return result && result->id == id;
  });
}

// Gives every tool call a result in the user turn right after it.
void answer_unanswered_calls(std::vector<ModelTurn>& turns) {
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (turns[i].role != TurnRole::Assistant) continue;
    const bool next_is_user = i + 1 < turns.size() && turns[i + 1].role == TurnRole::User;
    static const ModelTurn kEmpty{TurnRole::User, {}};
    const ModelTurn& answers = next_is_user ? turns[i + 1] : kEmpty;
    std::vector<Block> missing;
    for (const Block& b : turns[i].content) {
      const auto* call = std::get_if<ToolUseBlock>(&b);
      if (call && !has_result_for(answers, call->id))
        missing.push_back(ToolResultBlock{call->id, kInterruptedToolResult, true});
    }
    if (missing.empty()) continue;
    if (next_is_user) {
      auto& content = turns[i + 1].content;
      content.insert(content.begin(), missing.begin(), missing.end());
    } else {
      turns.insert(turns.begin() + static_cast<std::ptrdiff_t>(i) + 1, ModelTurn{TurnRole::User, std::move(missing)});
    }
    ++i;  // the walk goes on after that user turn
  }
}
}  // namespace

HistoryRow history_row_decode(const StoredMessage& m) {
  HistoryRow row{.id = m.id};
  if (m.role == "summary") {
    if (!m.payload || !m.payload->is_object()) return row;
    auto text = m.payload->find("summary");
    auto bound = m.payload->find("upToId");
    if (text == m.payload->end() || !text->is_string() || bound == m.payload->end()) return row;
    if (bound->is_number_integer()) {
      row.summary = text->get<std::string>();
      row.summary_up_to = bound->get<std::int64_t>();
    } else if (bound->is_number_unsigned() && bound->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      row.summary = text->get<std::string>();
      row.summary_up_to = static_cast<std::int64_t>(bound->get<std::uint64_t>());
    }
    return row;
  }
  row.role = row_role(m.role);
  if (row.role) row.blocks = row_blocks(m);
  return row;
}

namespace {
// The latest readable summary among the rows; none when there is none.
const HistoryRow* latest_summary(std::span<const HistoryRow> rows) {
  const HistoryRow* summary = nullptr;
  for (const HistoryRow& row : rows)
    if (row.summary) summary = &row;
  return summary;
}

// Whether the row is part of the conversation: it speaks to the model and no summary covers it.
bool row_counts(const HistoryRow& row, const HistoryRow* summary) {
  return !(summary && row.id <= summary->summary_up_to) && row.role && !row.blocks.empty();
}

// Appends the rows to the turns, a row joining the last turn when it has the same role.
void rows_fold(std::vector<ModelTurn>& turns, std::span<const HistoryRow> rows, const HistoryRow* summary) {
  for (const HistoryRow& row : rows) {
    if (!row_counts(row, summary)) continue;
    if (!turns.empty() && turns.back().role == *row.role) {
      auto& content = turns.back().content;
      content.insert(content.end(), row.blocks.begin(), row.blocks.end());
    } else {
      turns.push_back(ModelTurn{*row.role, row.blocks});
    }
  }
}
}  // namespace

std::vector<ModelTurn> history_turns(const std::vector<HistoryRow>& rows) {
  std::vector<ModelTurn> turns;
  const HistoryRow* summary = latest_summary(rows);
  if (summary)
    turns.push_back(ModelTurn{TurnRole::User, {TextBlock{"[Summary of the earlier conversation]\n" + *summary->summary}}});
  rows_fold(turns, rows, summary);
  auto first_user = std::ranges::find(turns, TurnRole::User, &ModelTurn::role);
  turns.erase(turns.begin(), first_user);
  answer_unanswered_calls(turns);
  return turns;
}

std::optional<std::vector<ModelTurn>> history_turns_after(const std::vector<HistoryRow>& rows, std::size_t known,
                                                          const ModelTurn& last_turn) {
  if (known > rows.size()) return std::nullopt;
  const std::span<const HistoryRow> earlier = std::span(rows).first(known);
  const std::span<const HistoryRow> later = std::span(rows).subspan(known);
  if (std::ranges::any_of(later, [](const HistoryRow& row) { return row.summary.has_value(); })) return std::nullopt;
  const HistoryRow* summary = latest_summary(earlier);
  const auto counts = [&](const HistoryRow& row) { return row_counts(row, summary); };
  const auto first_later = std::ranges::find_if(later, counts);
  if (first_later == later.end()) return std::vector<ModelTurn>{};
  // The last earlier turn must be the one the last counting row belongs to (a lone summary is a user
  // turn): after an assistant turn with calls comes a turn of interrupted results, which the later rows
  // may answer. And the first later turn must have the other role, or it would join that turn.
  const auto last_earlier = std::ranges::find_if(earlier.rbegin(), earlier.rend(), counts);
  if (last_earlier == earlier.rend() && !summary) return std::nullopt;
  const TurnRole last_role = last_earlier != earlier.rend() ? *last_earlier->role : TurnRole::User;
  if (last_turn.role != last_role || *first_later->role == last_role) return std::nullopt;
  std::vector<ModelTurn> turns;
  rows_fold(turns, later, summary);
  answer_unanswered_calls(turns);
  return turns;
}

std::vector<ModelTurn> history_to_turns(const std::vector<StoredMessage>& messages) {
  std::vector<HistoryRow> rows;
  rows.reserve(messages.size());
  for (const StoredMessage& m : messages) rows.push_back(history_row_decode(m));
  return history_turns(rows);
}
