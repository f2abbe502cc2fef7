// The embedded front end: every file under frontend/ compressed with Brotli at
// build time (tools/embed_assets), decompressed when served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::shell {

struct Asset {
  const char* path;  // below the front end's root, with a leading "/"
  const std::uint8_t* data;  // Brotli stream
  std::size_t size;
};

struct AssetTable {
  const Asset* entries;
  std::size_t count;
  // Exact match of the path.
  const Asset* find(std::string_view path) const;
};

// The table of our front end (generated at build time).
const AssetTable& embedded_assets();

// The lookup rules of the app origin: the path unchanged, then with ".html",
// then with "/index.html", otherwise "/index.html"; "" and "/" are
// "/index.html". `request_path` is the URI path (percent-decoded, with or
// without the leading "/"). Null only when the table holds no index.html.
const Asset* lookup_asset(const AssetTable& table, std::string_view request_path);

Result<std::string> decompress_asset(const Asset& asset);

// MIME type by the file's extension ("text/html", "text/javascript", ...).
std::string mime_type_for(std::string_view path);

}  // namespace velmora::shell
