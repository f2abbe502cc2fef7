/*
 * Checks for and downloads signed updates. The check and download commands run on the app's
 * blocking pool. fetch_manifest() gets endpoint/desktop/latest.json, and newer_release() compares
 * its version with the running one and checks the linux-x86_64 entry. download then fetches the
 * artifact, verifies it with verify_minisign() and stores it under the app cache. With an empty
 * endpoint or public key, check resolves null and the other commands reject.
 */
#include "shell/services/updater.h"

#include <sodium.h>

#include <charconv>
#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "shell/app.h"
#include "shell/blocking_pool.h"
#include "shell/services/http.h"

#ifndef VELMORA_UPDATER_ENDPOINT
#define VELMORA_UPDATER_ENDPOINT ""
#endif
#ifndef VELMORA_UPDATER_PUBKEY
#define VELMORA_UPDATER_PUBKEY ""
#endif

namespace velmora::shell {

namespace {

constexpr const char* kTarget = "linux-x86_64";
// Manifests may be up to 1 MiB, and artifacts up to 2 GiB (1 << 31 bytes).
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kArtifactLimit = std::size_t{1} << 31;

// A minisign file may come as its text or as the base64 of its text.
std::string unwrap_file(std::string_view text) {
  // Text starting with the minisign comment line is used as is; text that does not decode as
  // base64 is also kept as given.
  if (text.starts_with("untrusted comment:")) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return std::string(text);
  return std::string(decoded->begin(), decoded->end());
}

Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size, const char* what) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != size) return std::unexpected(std::string("malformed ") + what);
  return *bytes;
}

Result<Json> fetch_manifest(const UpdaterSettings& settings) {
  std::string url = settings.endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/desktop/latest.json";
  auto body = https_get(url, kManifestLimit);
  if (!body) return std::unexpected(body.error());
  auto manifest = parse_json(*body);
  if (!manifest) return std::unexpected("the update manifest is not valid JSON: " + manifest.error());
  return *manifest;
}

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterSettings settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "updater"; }

  bool handle(Invocation& invocation) override {
    const std::string& command = invocation.command;
    if (command != "check" && command != "download" && command != "download_and_install" && command != "install") {
      return false;
    }
    if (settings_.endpoint.empty() || settings_.public_key.empty()) {
      if (command == "check") {
        invocation.responder.resolve(Json(nullptr));
      } else {
        invocation.responder.reject("no update is available");
      }
      return true;
    }
    if (command == "install" || command == "download_and_install") {
      invocation.responder.reject("installing updates is not supported on this platform");
      return true;
    }
    // The task captures copies of the settings and app handle and shares the responder, which this
    // thread still needs if spawning fails.
    auto settings = settings_;
    auto app = invocation.app;
    auto responder = std::make_shared<Responder>(std::move(invocation.responder));
    bool download = command == "download";
    bool queued = app && app->blocking_pool().spawn([settings, app, responder, download] {
      auto manifest = fetch_manifest(settings);
      if (!manifest) return responder->reject(manifest.error());
      auto release = newer_release(*manifest, settings.current_version);
      if (!release) return responder->reject(release.error());
      // check resolves with the release object, or with null when the manifest is not newer.
      if (!download) return responder->resolve(*release ? **release : Json(nullptr));
      if (!*release) return responder->reject("no update is available");
      // newer_release() has already checked that this entry has a string url and signature, so
      // these get<std::string>() calls read strings.
      const Json& platform = (*manifest)["platforms"][kTarget];
      std::string url = platform["url"].get<std::string>();
      auto artifact = https_get(url, kArtifactLimit);
      if (!artifact) return responder->reject(artifact.error());
      // The signature is checked on the downloaded bytes before anything is written, so an
      // unverified file never reaches the cache.
      auto verified = verify_minisign(settings.public_key, platform["signature"].get<std::string>(), *artifact);
      if (!verified) return responder->reject("the update's signature is not valid: " + verified.error());
      auto cache = app->app_cache_dir();
      if (!cache) return responder->reject(cache.error());
      std::filesystem::path folder = *cache / "updates";
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      // The file name is the part of the URL after its last slash, so ".../a.tar.gz" gives
      // "a.tar.gz". With no slash, npos + 1 wraps to 0 and the whole URL is used.
      std::filesystem::path file = folder / std::filesystem::path(url.substr(url.rfind('/') + 1)).filename();
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(artifact->data(), static_cast<std::streamsize>(artifact->size()));
      if (!out) return responder->reject("cannot store the update in " + folder.string());
      responder->resolve(Json(file.string()));
    });
    // Reached when there is no app or the pool did not take the task; the shared responder is
    // still here to answer.
    if (!queued) responder->reject("the updater is not available");
    return true;
  }

 private:
  UpdaterSettings settings_;
};

}  // namespace

UpdaterSettings build_updater_settings(std::string current_version) {
  return UpdaterSettings{VELMORA_UPDATER_ENDPOINT, VELMORA_UPDATER_PUBKEY, std::move(current_version)};
}

std::unique_ptr<Plugin> make_updater_plugin(UpdaterSettings settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

Status verify_minisign(std::string_view public_key, std::string_view signature_text, std::string_view message) {
  if (sodium_init() < 0) return std::unexpected(std::string("cannot initialise libsodium"));
  // Public key: the key line, or the file whose last non-empty line it is.
  std::string key_file = unwrap_file(public_key);
  std::string_view key_line = key_file;
  for (auto line : split_lines(key_file)) {
    if (!line.empty() && !line.starts_with("untrusted comment:")) key_line = line;
  }
  // The decoded key is 42 bytes: two algorithm bytes ("Ed"), an 8-byte key id and a 32-byte
  // Ed25519 public key.
  auto key = decode_line(key_line, 42, "public key");
  if (!key) return std::unexpected(key.error());
  if ((*key)[0] != 'E' || (*key)[1] != 'd') return std::unexpected(std::string("unsupported public key"));

  std::string sig_file = unwrap_file(signature_text);
  auto lines = split_lines(sig_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(std::string("malformed signature"));
  }
  // The 74 bytes are two algorithm bytes, the 8-byte key id and a 64-byte Ed25519 signature.
  auto signature = decode_line(lines[1], 74, "signature");
  if (!signature) return std::unexpected(signature.error());
  auto global = decode_line(lines[3], 64, "global signature");
  if (!global) return std::unexpected(global.error());

  // "ED" signs the BLAKE2b hash of the message and "Ed" signs the message itself; any other
  // algorithm bytes are refused.
  bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  if (!prehashed && !((*signature)[0] == 'E' && (*signature)[1] == 'd')) {
    return std::unexpected(std::string("unsupported signature algorithm"));
  }
  // Bytes 2 to 9 of the signature and of the key are their key ids, and they must match before any
  // cryptographic check.
  if (!std::equal(signature->begin() + 2, signature->begin() + 10, key->begin() + 2)) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const std::uint8_t* pk = key->data() + 10;
  const std::uint8_t* sig = signature->data() + 10;

  std::vector<std::uint8_t> signed_bytes;
  if (prehashed) {
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(signed_bytes.data(), signed_bytes.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
  } else {
    signed_bytes.assign(message.begin(), message.end());
  }
  if (crypto_sign_verify_detached(sig, signed_bytes.data(), signed_bytes.size(), pk) != 0) {
    return std::unexpected(std::string("signature verification failed"));
  }
  // The trusted comment is signed together with the signature.
  std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global message is the 64 signature bytes followed by the comment text after its prefix, so
  // a changed comment fails the second check.
  std::vector<std::uint8_t> global_message(sig, sig + 64);
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(), pk) != 0) {
    return std::unexpected(std::string("trusted comment verification failed"));
  }
  return {};
}

int compare_versions(std::string_view a, std::string_view b) {
  // Reads up to three numeric parts after an optional v or V; unparsed parts stay 0. "v1.2.10"
  // gives {1,2,10}, "1.2" gives {1,2,0}, and "1.2.3-beta" gives {1,2,3}.
  auto parts = [](std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    std::array<std::uint64_t, 3> out{0, 0, 0};
    for (auto& part : out) {
      auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), part);
      if (error != std::errc()) break;
      text.remove_prefix(static_cast<std::size_t>(next - text.data()));
      if (text.empty() || text.front() != '.') break;
      text.remove_prefix(1);
    }
    return out;
  };
  auto x = parts(a);
  auto y = parts(b);
  // The arrays compare part by part, so 1.2.10 is newer than 1.2.9 and 1.2.3-beta equals 1.2.3.
  return x < y ? -1 : (x > y ? 1 : 0);
}

Result<std::optional<Json>> newer_release(const Json& manifest, std::string_view current) {
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
    return std::unexpected(std::string("the update manifest has no version"));
  }
  std::string version = manifest["version"].get<std::string>();
  // An equal or older version gives an empty optional, not an error, and the platforms entry is
  // then not checked.
  if (compare_versions(version, current) <= 0) return std::optional<Json>();
  const Json* platforms = manifest.contains("platforms") ? &manifest["platforms"] : nullptr;
  if (!platforms || !platforms->is_object() || !platforms->contains(kTarget) ||
      !(*platforms)[kTarget].is_object() || !(*platforms)[kTarget].contains("url") ||
      !(*platforms)[kTarget]["url"].is_string() || !(*platforms)[kTarget].contains("signature") ||
      !(*platforms)[kTarget]["signature"].is_string()) {
    return std::unexpected(std::string("the update manifest has no release for ") + kTarget);
  }
  // The release object carries version, date taken from pub_date and body taken from notes; date
  // and body are null when absent.
  Json release = Json::object();
  release["version"] = version;
  release["date"] = manifest.contains("pub_date") ? manifest["pub_date"] : Json(nullptr);
  release["body"] = manifest.contains("notes") ? manifest["notes"] : Json(nullptr);
  return std::optional<Json>(std::move(release));
}

}  // namespace velmora::shell
