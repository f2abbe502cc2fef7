/*
 * Serves the embedded front end. A request path is mapped to an Asset by exact-match table
 * lookups, its Brotli stream is expanded into a string, and a content type is picked from the
 * path's extension. The three functions share no state.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstring>
#include <utility>

namespace velmora::shell {

const Asset* AssetTable::find(std::string_view path) const {
  // Linear scan in table order: the first entry whose path is exactly equal wins, and an empty
  // table yields null.
  for (std::size_t i = 0; i < count; ++i) {
    if (path == entries[i].path) return &entries[i];
  }
  return nullptr;
}

const Asset* lookup_asset(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  // Example: "docs" becomes "/docs" and is tried as "/docs", then "/docs.html", then
  // "/docs/index.html", before falling back to "/index.html".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path == "/") return table.find("/index.html");
  if (const Asset* asset = table.find(path)) return asset;
  if (const Asset* asset = table.find(path + ".html")) return asset;
  std::string dir = path;
  // path is never empty here, so back() is valid; "/docs/" is trimmed so the try is
  // "/docs/index.html", not "/docs//index.html".
  if (dir.back() == '/') dir.pop_back();
  if (const Asset* asset = table.find(dir + "/index.html")) return asset;
  return table.find("/index.html");
}

Result<std::string> decompress_asset(const Asset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected(std::string("cannot create a Brotli decoder"));
  std::string out;
  std::size_t available_in = asset.size;
  const std::uint8_t* next_in = asset.data;
  std::array<std::uint8_t, 65536> buffer;
  BrotliDecoderResult result;
  // Each round decodes into the 64 KiB buffer and appends the bytes written; it repeats only while
  // the decoder reports the buffer full.
  do {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // A stream cut short ends with NEEDS_MORE_INPUT and counts as corrupt, as does an empty asset.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected(std::string("corrupt embedded asset ") + asset.path);
  }
  return out;
}

std::string mime_type_for(std::string_view path) {
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},      {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},       {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},         {".onnx", "application/octet-stream"},
  };
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // ASCII-only lowercasing: "/Logo.PNG" gets "image/png"; only the last path segment is
    // searched, so "/v1.2/readme" has no extension.
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace velmora::shell
