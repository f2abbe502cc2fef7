// One result type for "a value or an error text" across the code base.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

// `return fail("text");` from any function returning Result<T>.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// An OS error in the usual system form: "No such file or directory (os error 2)".
std::string os_error(int code);

}  // namespace velmora
