#include "cloud/bundle.h"

#include "platform/random.h"
#include "platform/text.h"

namespace {
OrderedJson list_json(const auto& items, auto&& one) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(one(item));
  return out;
}

OrderedJson section_json(const auto& section, auto&& write) {
  return section ? write(*section) : OrderedJson(nullptr);
}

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

OrderedJson message_entry_json(const MessageEntry& m) {
  OrderedJson j = OrderedJson::object();
  j["role"] = m.role;
  j["content"] = m.content;
  j["payload"] = m.payload ? OrderedJson(*m.payload) : OrderedJson(nullptr);
  j["createdAt"] = m.created_at;
  return j;
}

OrderedJson bundle_json(const Bundle& b) {
  OrderedJson j = OrderedJson::object();
  j["version"] = b.version;
  j["createdAt"] = b.created_at;
  j["config"] = section_json(b.config, app_config_json);
  j["memories"] = section_json(b.memories, [](const auto& v) { return list_json(v, memory_entry_json); });
  j["skills"] = section_json(b.skills, [](const auto& v) { return list_json(v, skill_bundle_entry_json); });
  j["schedules"] = section_json(b.schedules, [](const auto& v) { return list_json(v, schedule_json); });
  j["bots"] = section_json(b.bots, [](const BotsEntry& bots) {
    OrderedJson out = OrderedJson::object();
    out["allowed"] = list_json(bots.allowed, allowed_user_json);
    out["chats"] = list_json(bots.chats, bot_chat_json);
    return out;
  });
  j["secrets"] = section_json(b.secrets, [](const std::map<std::string, std::string>& secrets) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [name, value] : secrets) out[name] = value;
    return out;
  });
  j["sessions"] = section_json(b.sessions, [](const auto& v) {
    return list_json(v, [](const SessionEntry& s) {
      OrderedJson out = OrderedJson::object();
      out["session"] = session_json(s.session);
      out["messages"] = list_json(s.messages, message_entry_json);
      return out;
    });
  });
  j["agents"] = section_json(b.agents, [](const auto& v) {
    return list_json(v, [](const AgentEntry& a) {
      OrderedJson out = OrderedJson::object();
      out["agent"] = agent_json(a.agent);
      OrderedJson files = OrderedJson::array();
      for (const auto& [name, text] : a.knowledge) files.push_back(OrderedJson::array({name, text}));
      out["knowledge"] = std::move(files);
      return out;
    });
  });
  return j;
}

Result<std::string> dump(const OrderedJson& value, int indent) {
  try {
    return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail_internal(e.what());
  }
}
}  // namespace

Result<std::string> bundle_write_compact(const Bundle& bundle) { return dump(bundle_json(bundle), -1); }
Result<std::string> bundle_write_pretty(const Bundle& bundle) { return dump(bundle_json(bundle), 2); }

Result<Aes256Key> bundle_key_new() {
  Aes256Key key{};
  if (auto filled = random_fill(key); !filled) return fail_internal(filled.error().message);
  return key;
}

std::string bundle_key_hex(const Aes256Key& key) { return hex_lower(key); }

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
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = nibble(trimmed[2 * i]);
    const int low = nibble(trimmed[2 * i + 1]);
    if (high < 0 || low < 0) return bad();
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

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
  if (sealed.size() < kBundleOverhead || !sealed.starts_with(kBundleMagic))
    return fail("VALIDATION_ERROR", "Not a Corvane bundle", 400);
  GcmNonce nonce{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(sealed.data()) + kBundleMagic.size(), nonce.size(), nonce.begin());
  auto plain = aes256gcm_open(key, nonce, sealed.substr(kBundleMagic.size() + nonce.size()));
  if (!plain) return fail("VALIDATION_ERROR", "The bundle key does not match", 400);
  return std::move(*plain);
}
