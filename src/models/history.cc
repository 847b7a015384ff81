#include "models/history.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/text.h"

namespace {
// A row whose payload gives no blocks speaks to the model with its text, when it has any.
std::vector<Block> content_blocks(std::string content) {
  if (trim(content).empty()) return {};
  std::vector<Block> blocks;
  blocks.emplace_back(TextBlock{std::move(content)});
  return blocks;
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
  return content_blocks(m.content);
}

std::optional<TurnRole> row_role(const std::string& role) {
  if (role == "assistant") return TurnRole::Assistant;
  if (role == "user" || role == "tool" || role == kStoppedRole) return TurnRole::User;
  return std::nullopt;
}

// A stopped request's mark speaks to the model in words of its own, whatever the row holds.
std::vector<Block> stopped_blocks() { return content_blocks(std::string(kStoppedRequestNote)); }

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
  if (m.role == kStoppedRole) row.blocks = stopped_blocks();
  else if (row.role) row.blocks = row_blocks(m);
  return row;
}

namespace {
// Reads a payload of exactly the form blocks are stored in, {"blocks":[...]} with each block's known fields,
// straight into blocks: no JSON value is built for the payload, and each text is decoded once into its
// block. Anything else (another key, a field of an unexpected kind or given twice, a string it does not
// decode byte for byte as the general parser would, text that is not JSON) gives nothing, and the caller
// takes the general road, so what a row decodes to never depends on which road read it.
class StoredBlocksReader {
 public:
  explicit StoredBlocksReader(std::string_view text) : s_(text) {}

  std::optional<std::vector<Block>> read() {
    std::string key;
    if (!eat('{') || !string(key) || key != "blocks" || !eat(':') || !eat('[')) return std::nullopt;
    std::vector<Block> blocks;
    if (!eat(']')) {
      do {
        std::optional<Block> block = read_block();
        if (!block) return std::nullopt;
        blocks.push_back(std::move(*block));
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
    }
    if (!eat('}')) return std::nullopt;
    space();
    if (i_ != s_.size()) return std::nullopt;
    return blocks;
  }

 private:
  // A block sits three levels deep (payload, list, block); the general parser refuses text nested deeper
  // than kJsonMaxDepth in all.
  static constexpr std::size_t kValueDepth = kJsonMaxDepth - 3;

  std::string_view s_;
  std::size_t i_ = 0;

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    space();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  unsigned char byte(std::size_t at) const { return at < s_.size() ? static_cast<unsigned char>(s_[at]) : 0; }

  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // The length of the well-formed UTF-8 sequence of two or more bytes at i_ (overlong forms, surrogates
  // and code points past U+10FFFF refused); 0 when there is none.
  std::size_t utf8_sequence() const {
    const unsigned char b0 = byte(i_);
    const auto tail = [&](std::size_t at) { return (byte(at) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return tail(i_ + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      const unsigned char b1 = byte(i_ + 1);
      if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return 0;
      return tail(i_ + 1) && tail(i_ + 2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      const unsigned char b1 = byte(i_ + 1);
      if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return 0;
      return tail(i_ + 1) && tail(i_ + 2) && tail(i_ + 3) ? 4 : 0;
    }
    return 0;
  }

  // One JSON string into `out`.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    while (true) {
      std::size_t run = i_;
      while (run < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      const unsigned char c = byte(i_);
      if (i_ >= s_.size() || c < 0x20) return false;
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence();
        if (n == 0) return false;
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      ++i_;  // the backslash
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (byte(i_) != '\\' || byte(i_ + 1) != 'u') return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8_append(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
  }

  // Moves past the string that starts at i_ without decoding it; false when it does not end.
  bool string_skip() {
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }

  // One JSON value of any kind, read by the general parser from its extent in the text.
  std::optional<Json> any_value() {
    space();
    const std::size_t start = i_;
    if (i_ >= s_.size()) return std::nullopt;
    if (s_[i_] == '"') {
      if (!string_skip()) return std::nullopt;
    } else if (s_[i_] == '[' || s_[i_] == '{') {
      std::size_t depth = 0;
      do {
        const char c = s_[i_];
        if (c == '"') {
          if (!string_skip()) return std::nullopt;
          continue;
        }
        if (c == '[' || c == '{') {
          if (++depth > kValueDepth) return std::nullopt;
        } else if (c == ']' || c == '}') {
          --depth;
        }
        ++i_;
      } while (depth > 0 && i_ < s_.size());
      if (depth > 0) return std::nullopt;
    } else {
      while (i_ < s_.size() && std::string_view(",]} \t\n\r").find(s_[i_]) == std::string_view::npos) ++i_;
    }
    return json_parse(s_.substr(start, i_ - start));
  }

  bool literal_bool(bool& out) {
    space();
    if (s_.substr(i_, 4) == "true") {
      i_ += 4;
      out = true;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      i_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  std::optional<Block> read_block() {
    std::optional<std::string> tag, text, id, name, content, provider;
    std::optional<bool> is_error;
    std::optional<Json> input, raw;
    std::string key;
    if (!eat('{')) return std::nullopt;
    if (!eat('}')) {
      do {
        if (!string(key) || !eat(':')) return std::nullopt;
        std::optional<std::string>* slot = key == "t"          ? &tag
                                           : key == "text"     ? &text
                                           : key == "id"       ? &id
                                           : key == "name"     ? &name
                                           : key == "content"  ? &content
                                           : key == "provider" ? &provider
                                                               : nullptr;
        if (slot) {
          if (*slot || !string(slot->emplace())) return std::nullopt;
        } else if (key == "is_error") {
          bool value = false;
          if (is_error || !literal_bool(value)) return std::nullopt;
          is_error = value;
        } else if (key == "input" || key == "block") {
          std::optional<Json>& value = key == "input" ? input : raw;
          if (value) return std::nullopt;
          value = any_value();
          if (!value) return std::nullopt;
        } else {
          return std::nullopt;
        }
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    }
    if (!tag) return std::nullopt;
    if (*tag == "text" && text) return TextBlock{std::move(*text)};
    if (*tag == "tool_use" && id && name && input) return ToolUseBlock{std::move(*id), std::move(*name), std::move(*input)};
    if (*tag == "tool_result" && id && content && is_error)
      return ToolResultBlock{std::move(*id), std::move(*content), *is_error};
    if (*tag == "raw" && provider && raw) return RawBlock{std::move(*provider), std::move(*raw)};
    return std::nullopt;
  }
};
}  // namespace

HistoryRow history_row_decode(StoredMessageText&& m) {
  if (m.role != "summary") {
    HistoryRow row{.id = m.id, .role = row_role(m.role)};
    if (!row.role) return row;
    if (m.role == kStoppedRole) {
      row.blocks = stopped_blocks();
      return row;
    }
    if (!m.payload) {
      row.blocks = content_blocks(std::move(m.content));
      return row;
    }
    if (std::optional<std::vector<Block>> blocks = StoredBlocksReader(*m.payload).read()) {
      row.blocks = std::move(*blocks);
      return row;
    }
  }
  std::optional<Json> payload = m.payload ? json_parse(*m.payload) : std::nullopt;
  return history_row_decode(
      StoredMessage{m.id, {}, std::move(m.role), std::move(m.content), std::move(payload), 0, std::nullopt});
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
