// Line splitting and trimming for text read from child processes, files and
// request headers.
#pragma once

#include <string_view>
#include <vector>

namespace velmora {

// Lines split at "\n" with a "\r" before it dropped; a final line break does
// not start another line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim(std::string_view text);

}  // namespace velmora
