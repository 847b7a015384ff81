// Reading a command's arguments. The interface sends one JSON object per call; "core" is not in it but
// names the application state. A missing or malformed argument refuses the call with a plain text,
// "invalid args `{key}` for command `{name}`: {reason}", and the command's body does not run.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_core.h"
#include "platform/json.h"
#include "platform/result.h"

// What a command gives back: its value, or its failure (a CommandError object or a refusal text).
// Records keep their declaration order; free-form values arrive already sorted.
using Outcome = std::expected<OrderedJson, OrderedJson>;

// Reads one JSON value as T; the error is the reader message.
template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v);
};
template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const Json& v);
};
template <>
struct ArgReader<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};
template <class T>
struct ArgReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a sequence"));
    std::vector<T> out;
    for (const Json& item : v) {
      auto one = ArgReader<T>::read(item);
      if (!one) return std::unexpected(std::move(one).error());
      out.push_back(std::move(*one));
    }
    return out;
  }
};
template <class T>
struct ArgReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto one = ArgReader<T>::read(v);
    if (!one) return std::unexpected(std::move(one).error());
    return std::optional<T>(std::move(*one));
  }
};

// Reads one JSON value into `out`; the error is the reader message.
template <class T>
std::expected<void, std::string> arg_read_into(const Json& v, T& out) {
  auto read = ArgReader<T>::read(v);
  if (!read) return std::unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

// A record given either as an object (unknown keys skipped) or as an array of its fields in declaration
// order: `field(i, value)` reads the field named keys[i]. `type` names the record in the wrong-type message.
using RecordFieldRead = std::function<std::expected<void, std::string>(std::size_t index, const Json& value)>;
std::expected<void, std::string> record_fields_read(const Json& value, std::span<const char* const> keys,
                                                    std::string_view type, const RecordFieldRead& field);

class Args {
 public:
  // `text` is the call's JSON text when it came as text (see Call), else empty.
  Args(std::string_view command, const Json& args, AppCoreRef core, std::string_view text = {})
      : command_(command), args_(args), core_(std::move(core)), text_(text) {}

  std::string_view command() const { return command_; }
  // The application state, or the framework's refusal when none is registered.
  std::expected<AppCoreRef, OrderedJson> core() const;

  template <class T>
  std::expected<T, OrderedJson> required(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return std::unexpected(refusal(key, missing_reason(key)));
    auto read = ArgReader<T>::read(*value);
    if (!read) return std::unexpected(refusal(key, read.error()));
    return std::move(*read);
  }

  // Missing or null reads as absent.
  template <class T>
  std::expected<std::optional<T>, OrderedJson> optional(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::optional<T>();
    auto read = ArgReader<T>::read(*value);
    if (!read) return std::unexpected(refusal(key, read.error()));
    return std::optional<T>(std::move(*read));
  }

  // For records with readers of their own: the raw value, or the missing-key refusal.
  std::expected<const Json*, OrderedJson> raw(std::string_view key) const;
  // The argument's JSON text as it came (of two equal keys the later, as with the parsed value), for
  // readers that refuse a key given twice inside it; the missing-key refusal when the call has no such
  // argument. A call that did not come as text gives its parsed value written out.
  std::expected<std::string, OrderedJson> raw_text(std::string_view key) const;
  OrderedJson refusal(std::string_view key, std::string_view reason) const;

 private:
  const Json* find(std::string_view key) const;
  std::string missing_reason(std::string_view key) const;
  std::string_view command_;
  const Json& args_;
  AppCoreRef core_;
  std::string_view text_;
};

// The failing Outcome of a CommandError.
inline std::unexpected<OrderedJson> error_outcome(CommandError error) {
  return std::unexpected(OrderedJson(command_error_to_json(std::move(error))));
}

// A command's Result as its Outcome: the CommandError object on failure.
Outcome outcome_from(Result<Json> result);
Outcome outcome_from(Result<OrderedJson> result);
Outcome outcome_from(Result<void> result);  // null on success
// The failing Outcome of a CommandError built from a code, a message and a status.
std::unexpected<OrderedJson> command_fail(std::string_view code, std::string_view message, std::uint16_t status);
