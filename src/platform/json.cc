#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/text.h"

std::string json_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string json_dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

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

void json_string_append(std::string& out, std::string_view text) {
  if (!utf8_valid(text)) {
    out += json_dump(Json(std::string(text)));
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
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
  out.append(text, run, text.size() - run);
  out += '"';
}
