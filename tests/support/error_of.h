// The failure text of a result for a test's comparison: the error (or its message), empty on success.
#pragma once

#include <expected>
#include <string>
#include <type_traits>

template <class T, class E>
std::string error_of(const std::expected<T, E>& result) {
  if (result) return {};
  if constexpr (std::is_convertible_v<E, std::string>) {
    return result.error();
  } else {
    return result.error().message;
  }
}
