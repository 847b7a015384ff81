#include "models/history.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/text.h"

namespace {
struct Summary {
  std::string text;
  std::int64_t up_to_id = 0;
};

std::optional<Summary> latest_summary(const std::vector<StoredMessage>& messages) {
  std::optional<Summary> found;
  for (const StoredMessage& m : messages) {
    if (m.role != "summary" || !m.payload || !m.payload->is_object()) continue;
    auto text = m.payload->find("summary");
    auto bound = m.payload->find("upToId");
    if (text == m.payload->end() || !text->is_string() || bound == m.payload->end()) continue;
    if (bound->is_number_integer()) {
      found = Summary{text->get<std::string>(), bound->get<std::int64_t>()};
    } else if (bound->is_number_unsigned() &&
               bound->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      found = Summary{text->get<std::string>(), static_cast<std::int64_t>(bound->get<std::uint64_t>())};
    }
  }
  return found;
}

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

std::vector<ModelTurn> history_to_turns(const std::vector<StoredMessage>& messages) {
  std::vector<ModelTurn> turns;
  const std::optional<Summary> summary = latest_summary(messages);
  if (summary)
    turns.push_back(ModelTurn{TurnRole::User, {TextBlock{"[Summary of the earlier conversation]\n" + summary->text}}});
  for (const StoredMessage& m : messages) {
    if (summary && m.id <= summary->up_to_id) continue;
    const std::optional<TurnRole> role = row_role(m.role);
    if (!role) continue;
    std::vector<Block> blocks = row_blocks(m);
    if (blocks.empty()) continue;
    if (!turns.empty() && turns.back().role == *role) {
      auto& content = turns.back().content;
      content.insert(content.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
    } else {
      turns.push_back(ModelTurn{*role, std::move(blocks)});
    }
  }
  auto first_user = std::ranges::find(turns, TurnRole::User, &ModelTurn::role);
  turns.erase(turns.begin(), first_user);
  answer_unanswered_calls(turns);
  return turns;
}
