#include "platform/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/text.h"

namespace {
// A binary value that carries JSON text (json_raw).
template <class Bytes>
bool is_raw(const Bytes& bytes) {
  return bytes.has_subtype() && bytes.subtype() == kJsonRawSubtype;
}

// The library's own text of a value (`indent` -1: compact), with bad UTF-8 replaced instead of thrown on.
template <class J>
std::string library_dump(const J& value, int indent = -1) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

// The compact text of a value, written straight into one string. It is the library's own compact dump,
// character for character, in about half the time: strings are copied in runs between the characters
// that need escaping instead of one character at a time. Floating-point numbers and binary values, rare
// in this program's JSON, keep the library's formatting.
template <class J>
void dump_into(std::string& out, const J& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned: {
      char digits[24];
      const auto written = value.is_number_unsigned()
                               ? std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>())
                               : std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>());
      out.append(digits, written.ptr);
      return;
    }
    case nlohmann::detail::value_t::string:
      json_string_append(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const J& item : value) {
        if (!first) out += ',';
        first = false;
        dump_into(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        json_string_append(out, it.key());
        out += ':';
        dump_into(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::detail::value_t::binary: {
      const auto& bytes = value.get_binary();
      if (is_raw(bytes)) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      out += library_dump(value);
      return;
    }
    default:
      out += library_dump(value);
      return;
  }
}

template <class J>
std::string dump_text(const J& value) {
  std::string out;
  dump_into(out, value);
  return out;
}
}  // namespace

std::string json_dump(const Json& value) { return dump_text(value); }

std::string json_dump(const OrderedJson& value) { return dump_text(value); }

void json_dump_append(std::string& out, const OrderedJson& value) { dump_into(out, value); }

OrderedJson json_raw(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return OrderedJson::binary(std::vector<std::uint8_t>(bytes, bytes + text.size()), kJsonRawSubtype);
}

std::size_t json_raw_size(const OrderedJson& value) {
  return value.is_binary() && is_raw(value.get_binary()) ? value.get_binary().size() : 0;
}

std::string json_dump_pretty(const OrderedJson& value) { return library_dump(value, 2); }

namespace {
// The deepest nesting of arrays and objects in a JSON text, counted outside strings; stops counting once
// past `limit`. Runs before the parser so that no recursive step (the parser, a copy, a dump) ever sees a
// value nested deeper than the program is prepared for.
bool json_depth_exceeds(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}
}  // namespace

std::optional<Json> json_parse(std::string_view text) {
  if (json_depth_exceeds(text, kJsonMaxDepth)) return std::nullopt;
  Json out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

bool json_valid(std::string_view text) {
  return !json_depth_exceeds(text, kJsonMaxDepth) && Json::accept(text);
}

std::expected<Json, std::string> json_parse_or_reason(std::string_view text) {
  if (json_depth_exceeds(text, kJsonMaxDepth)) return std::unexpected(std::string(kJsonTooDeep));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {
std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (std::isfinite(d) && text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}
}  // namespace

std::string json_describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + json_dump(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string json_invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + json_describe(found) + ", expected " + std::string(expected);
}

std::string json_invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + json_describe(found) + ", expected " + std::string(expected);
}

Json json_sorted(const OrderedJson& value) { return Json::parse(json_dump(value)); }

std::vector<std::string> string_list_from_json_text(std::string_view text) {
  const std::optional<Json> value = json_parse(text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& item : *value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string string_list_to_json_text(const std::vector<std::string>& list) { return json_dump(Json(list)); }

namespace {
// What a byte of a string needs in JSON text: 0 nothing, 1 an escape, 2 a check that the text is UTF-8
// (it starts a multi-byte character, or is not valid there).
constexpr std::array<unsigned char, 256> kStringByteKind = [] {
  std::array<unsigned char, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = 1;
  kinds['"'] = 1;
  kinds['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) kinds[c] = 2;
  return kinds;
}();
}  // namespace

void json_string_append(std::string& out, std::string_view text) {
  const std::size_t before = out.size();
  out += '"';
  bool checked = false;  // the text from its first non-ASCII byte on is known to be valid UTF-8
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const unsigned char kind = kStringByteKind[c];
    if (kind == 0) continue;
    if (kind == 2) {
      // Everything before this byte is ASCII, so the text is valid exactly when the rest is.
      if (!checked && !utf8_valid(text.substr(i))) {
        out.resize(before);
        out += library_dump(Json(std::string(text)));
        return;
      }
      checked = true;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}
