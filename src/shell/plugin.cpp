#include "shell/plugin.h"

namespace velmora::shell {

namespace {

class PartsPlugin final : public Plugin {
 public:
  explicit PartsPlugin(PluginParts parts) : parts_(std::move(parts)) {}
  std::string name() const override { return parts_.name; }
  std::vector<std::string> page_scripts() const override { return parts_.page_scripts; }
  Status setup(App& app) override { return parts_.setup ? parts_.setup(app) : Status{}; }
  bool handle(Invocation& invocation) override { return parts_.handler && parts_.handler(invocation); }

 private:
  PluginParts parts_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(PluginParts parts) { return std::make_unique<PartsPlugin>(std::move(parts)); }

}  // namespace velmora::shell
