// Usage analytics: "plugin:analytics|track_event" ({event, props}) queues an
// event; a background sender posts batches to VELMORA_ANALYTICS_ENDPOINT with
// the app key. With no endpoint nothing leaves the machine.
#pragma once

#include <memory>
#include <string>

#include "shell/plugin.h"

namespace velmora::shell {

std::unique_ptr<Plugin> make_analytics_plugin(std::string app_key);

// The endpoint and app key compiled into this build (empty when unset).
std::string build_analytics_endpoint();
std::string build_analytics_app_key();

}  // namespace velmora::shell
