// Small HTTP helpers over libcurl for the updater and analytics (internal).
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace velmora::shell {

// GET over HTTPS only (redirects too); fails on a status >= 400 or a body
// larger than `max_bytes`.
Result<std::string> https_get(const std::string& url, std::size_t max_bytes);

// POST of a JSON body; fails on a status >= 400.
Status http_post_json(const std::string& url, const std::string& body);

}  // namespace velmora::shell
