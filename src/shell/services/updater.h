// The updater: "plugin:updater|check" fetches "<endpoint>/desktop/latest.json"
// over HTTPS, checks its minisign signature and answers the newer release
// ({version, date, body}) or null. Endpoint and public key are build settings
// (VELMORA_UPDATER_ENDPOINT, VELMORA_UPDATER_PUBKEY); with either empty the
// check answers null without any network access.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "shell/plugin.h"

namespace velmora::shell {

struct UpdaterSettings {
  std::string endpoint;    // HTTPS base address
  std::string public_key;  // base64 of the two-line minisign public-key file
  std::string current_version;
};

// The settings compiled into this build.
UpdaterSettings build_updater_settings(std::string current_version);

std::unique_ptr<Plugin> make_updater_plugin(UpdaterSettings settings);

// Verifies a minisign signature (the signature file's text, as served) of
// `message` against the public key (base64 of the public-key file, or the
// key line itself). Ed25519 and prehashed (BLAKE2b-512) signatures.
Status verify_minisign(std::string_view public_key, std::string_view signature_text,
                       std::string_view message);

// Reads a manifest {version, notes, pub_date, platforms: {"linux-x86_64":
// {signature, url}}} and answers the release when newer than `current`.
Result<std::optional<Json>> newer_release(const Json& manifest, std::string_view current);

// Semantic versions "1.2.3"; negative, zero, positive like strcmp.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace velmora::shell
