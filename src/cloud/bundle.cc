/*
 * Turns a Bundle into JSON text and seals that text with AES-256-GCM, or opens a sealed one again.
 * The writing functions walk the sections in a fixed order through one BundleWriter, which appends
 * to a single string and tracks the nesting, while small records are built as JSON trees and
 * dumped in place. Sealing puts the magic and the nonce before the ciphertext, and opening takes
 * them off by the same lengths. Failures come back as results, including exceptions thrown while
 * writing.
 */
#include "cloud/bundle.h"

#include <fmt/format.h>

#include "platform/random.h"
#include "platform/text.h"
#include "storage/gateway_store.h"

namespace {
// OrderedJson keeps insertion order, so the order of these assignments is the order of the keys in
// the text.
OrderedJson memory_entry_json(const MemoryEntry& m) {
  OrderedJson j = OrderedJson::object();
  j["target"] = m.target;
  j["content"] = m.content;
  j["updatedAt"] = m.updated_at;
  return j;
}

OrderedJson skill_bundle_entry_json(const SkillBundleEntry& s) {
  OrderedJson j = OrderedJson::object();
  j["name"] = s.name;
  j["text"] = s.text;
  j["updatedAt"] = s.updated_at;
  return j;
}

// Writes the document straight into its text, record by record, in the compact form or in the pretty
// form of the JSON writer (two spaces a level): no tree of the whole bundle is built, which on a move of
// many conversations cost more than gathering them. Small records and free-form values go through the
// JSON library's own writer at the right indentation, so both forms match its output byte for byte.
class BundleWriter {
 public:
  // Both serializers append to the same string as the direct writes, so their output interleaves
  // without flushing, and that string must outlive the writer. The replace handler substitutes
  // invalid UTF-8 where the library would otherwise throw.
  BundleWriter(std::string& out, bool pretty)
      : out_(out),
        pretty_(pretty),
        ordered_(nlohmann::detail::output_adapter<char>(out), ' ', OrderedJson::error_handler_t::replace),
        plain_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace) {}

  void open(char bracket) {
    out_ += bracket;
    counts_.push_back(0);
  }
  // The line break and indent come before the pop because they need the depth: closing a filled
  // bracket at depth 2 indents one level, two spaces. An empty bracket closes at once, as [] or
  // {}.
  void close(char bracket) {
    if (pretty_ && counts_.back() > 0) {
      out_ += '\n';
      indent(counts_.size() - 1);
    }
    counts_.pop_back();
    out_ += bracket;
  }
  // Starts the next element of the open array.
  void element() {
    // The count is read before it is raised, so the first element finds 0 and gets no comma, and
    // each later one does. Object members pass through here too, by way of key().
    if (counts_.back()++ > 0) out_ += ',';
    if (pretty_) {
      out_ += '\n';
      indent(counts_.size());
    }
  }
  // Starts the next member of the open object.
  void key(std::string_view name) {
    // Writes the separator, the name and the colon; the caller must write exactly one value next.
    element();
    text(name);
    out_ += pretty_ ? ": " : ":";
  }
  void text(std::string_view value) { json_string_append(out_, value); }
  void number(std::int64_t value) { out_ += fmt::format_int(value).c_str(); }
  void null() { out_ += "null"; }
  // The last argument is the indentation already reached. At depth 2 it is 4, so the members of a
  // dumped object stand at 6 and its closing bracket at 4. The false keeps non-ASCII characters
  // unescaped.
  void tree(const OrderedJson& value) {
    ordered_.dump(value, pretty_, false, pretty_ ? kIndent : 0, static_cast<unsigned>(counts_.size()) * kIndent);
  }
  void tree(const Json& value) {
    plain_.dump(value, pretty_, false, pretty_ ? kIndent : 0, static_cast<unsigned>(counts_.size()) * kIndent);
  }
  // A value given as valid JSON text: as it stands in the compact form, which the store's texts already
  // are, and through the tree in the pretty form, for its indentation.
  void json_text(const std::string& text) {
    if (!pretty_) {
      out_ += text;
      return;
    }
    // Text that does not parse becomes null in this form.
    tree(json_parse(text).value_or(Json()));
  }

  // An absent section is still written, as its key with null, which the reader takes back as
  // absent.
  template <class T, class WriteOne>
  void section(std::string_view name, const std::optional<T>& value, WriteOne&& write) {
    key(name);
    if (value) {
      write(*value);
    } else {
      null();
    }
  }
  template <class List, class WriteOne>
  void list(const List& items, WriteOne&& write) {
    open('[');
    for (const auto& item : items) {
      element();
      write(item);
    }
    close(']');
  }

 private:
  static constexpr unsigned kIndent = 2;
  void indent(std::size_t levels) { out_.append(levels * kIndent, ' '); }

  std::string& out_;
  bool pretty_;
  // open() and close() must pair up, since the size of this stack is the current depth.
  std::vector<std::size_t> counts_;  // members or elements written so far, per open bracket
  nlohmann::detail::serializer<OrderedJson> ordered_;
  nlohmann::detail::serializer<Json> plain_;
};

void message_entry_write(BundleWriter& w, const MessageEntry& m) {
  w.open('{');
  w.key("role");
  w.text(m.role);
  w.key("content");
  w.text(m.content);
  w.key("payload");
  // The stored text wins over the tree when both are set; with neither, the payload key is written
  // with null.
  if (m.payload_text) {
    w.json_text(*m.payload_text);
  } else if (m.payload) {
    w.tree(*m.payload);
  } else {
    w.null();
  }
  w.key("createdAt");
  w.number(m.created_at);
  w.close('}');
}

void bundle_write(BundleWriter& w, const Bundle& b) {
  // Makes a section writer from a function that turns one record into JSON. The returned lambda
  // holds to_json by value because it is used after this call has ended; the inner one may hold it
  // by reference, as list() runs at once.
  auto records = [&w](auto&& to_json) {
    return [&w, to_json](const auto& items) { w.list(items, [&w, &to_json](const auto& item) { w.tree(to_json(item)); }); };
  };
  w.open('{');
  w.key("version");
  w.number(b.version);
  w.key("createdAt");
  w.number(b.created_at);
  w.section("config", b.config, [&w](const AppConfig& config) { w.tree(app_config_json(config)); });
  w.section("memories", b.memories, records(memory_entry_json));
  w.section("skills", b.skills, records(skill_bundle_entry_json));
  w.section("schedules", b.schedules, records(schedule_json));
  w.section("bots", b.bots, [&](const BotsEntry& bots) {
    w.open('{');
    w.key("allowed");
    records(allowed_user_json)(bots.allowed);
    w.key("chats");
    records(bot_chat_json)(bots.chats);
    w.close('}');
  });
  w.section("secrets", b.secrets, [&w](const std::map<std::string, std::string>& secrets) {
    w.open('{');
    // The map is sorted by name, so equal secrets give equal text.
    for (const auto& [name, value] : secrets) {
      w.key(name);
      w.text(value);
    }
    w.close('}');
  });
  w.section("sessions", b.sessions, [&w](const std::vector<SessionEntry>& sessions) {
    w.list(sessions, [&w](const SessionEntry& s) {
      w.open('{');
      w.key("session");
      w.tree(session_json(s.session));
      w.key("messages");
      w.list(s.messages, [&w](const MessageEntry& m) { message_entry_write(w, m); });
      w.close('}');
    });
  });
  w.section("agents", b.agents, [&w](const std::vector<AgentEntry>& agents) {
    w.list(agents, [&w](const AgentEntry& a) {
      w.open('{');
      w.key("agent");
      w.tree(agent_json(a.agent));
      w.key("knowledge");
      // A knowledge file is written as an array of name and text, the shape read_knowledge_pair
      // demands.
      w.list(a.knowledge, [&w](const auto& file) { w.tree(OrderedJson::array({file.first, file.second})); });
      w.close('}');
    });
  });
  w.close('}');
}

Result<std::string> write(const Bundle& bundle, bool pretty) {
  std::string out;
  // Room for the conversations, which are nearly all of a large bundle, so the text is not copied over
  // and over as it grows.
  std::size_t estimate = 128;
  // One message of 1000 bytes with 500 bytes of payload text gives 128 + 1000 + 500 + 80 = 1708.
  // Payload trees are not counted; a low estimate costs only another growth of the string.
  if (bundle.sessions)
    for (const SessionEntry& entry : *bundle.sessions)
      for (const MessageEntry& m : entry.messages)
        estimate += m.content.size() + (m.payload_text ? m.payload_text->size() : 0) + 80;
  out.reserve(estimate);
  // An exception here becomes an INTERNAL failure, and the half-written text is dropped.
  try {
    BundleWriter writer(out, pretty);
    bundle_write(writer, bundle);
  } catch (const std::exception& e) {
    return fail_internal(e.what());
  }
  return out;
}
}  // namespace

Result<std::string> bundle_write_compact(const Bundle& bundle) { return write(bundle, false); }
Result<std::string> bundle_write_pretty(const Bundle& bundle) { return write(bundle, true); }

Result<Aes256Key> bundle_key_new() {
  Aes256Key key{};
  if (auto filled = random_fill(key); !filled) return fail_internal(filled.error().message);
  return key;
}

std::string bundle_key_hex(const Aes256Key& key) { return hex_lower(key); }

// A value that is not a string turns into empty text and fails the length test, so every fault
// gives the same "Bad key".
Result<Aes256Key> bundle_key_read(const Json& key_hex) {
  const std::string text = key_hex.is_string() ? key_hex.get<std::string>() : std::string();
  const std::string_view trimmed = trim(text);
  auto bad = [] { return fail("VALIDATION_ERROR", "Bad key", 400); };
  if (trimmed.size() != 64) return bad();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Aes256Key key{};
  // Two digits make one byte, the high one first: "a7" gives 10 << 4 | 7 = 167. The length test
  // above keeps both indexes in range.
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = nibble(trimmed[2 * i]);
    const int low = nibble(trimmed[2 * i + 1]);
    if (high < 0 || low < 0) return bad();
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

// Header and ciphertext share one buffer reserved at its full size. The caller must never repeat a
// nonce under the same key, as GCM loses its protection then.
Result<std::string> bundle_seal_with_nonce(std::string_view plaintext, const Aes256Key& key, const GcmNonce& nonce) {
  std::string sealed;
  sealed.reserve(plaintext.size() + kBundleOverhead);
  sealed.append(kBundleMagic);
  sealed.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  TRY(aes256gcm_seal_append(key, nonce, plaintext, sealed));
  return sealed;
}

Result<std::string> bundle_seal(std::string_view plaintext, const Aes256Key& key) {
  GcmNonce nonce{};
  if (auto filled = random_fill(nonce); !filled) return fail_internal(filled.error().message);
  return bundle_seal_with_nonce(plaintext, key, nonce);
}

Result<std::string> bundle_open(std::string_view sealed, const Aes256Key& key) {
  // The size is tested first so that the nonce copy and the cut below stay inside the text.
  // Exactly 33 bytes is allowed: that is an empty plaintext.
  if (sealed.size() < kBundleOverhead || !sealed.starts_with(kBundleMagic))
    return fail("VALIDATION_ERROR", "Not a Corvane bundle", 400);
  GcmNonce nonce{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(sealed.data()) + kBundleMagic.size(), nonce.size(), nonce.begin());
  // The cut starts at 5 + 12 = 17, leaving ciphertext and tag. Changed bytes fail the tag check
  // just as a wrong key does, so both get the same message.
  auto plain = aes256gcm_open(key, nonce, sealed.substr(kBundleMagic.size() + nonce.size()));
  if (!plain) return fail("VALIDATION_ERROR", "The bundle key does not match", 400);
  return std::move(*plain);
}
