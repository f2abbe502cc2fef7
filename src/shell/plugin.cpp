/*
 * Wraps a PluginDefinition into a Plugin whose methods forward to the definition's fields. An
 * empty setup counts as success, and an empty handler reports every command as unknown.
 */
#include "shell/plugin.h"

namespace velmora::shell {

namespace {

class DefinedPlugin final : public Plugin {
 public:
  explicit DefinedPlugin(PluginDefinition definition) : definition_(std::move(definition)) {}
  std::string name() const override { return definition_.name; }
  std::vector<std::string> page_scripts() const override { return definition_.page_scripts; }
  Status setup(App& app) override { return definition_.setup ? definition_.setup(app) : Status{}; }
  bool handle(Invocation& invocation) override { return definition_.handler && definition_.handler(invocation); }

 private:
  PluginDefinition definition_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(PluginDefinition definition) { return std::make_unique<DefinedPlugin>(std::move(definition)); }

}  // namespace velmora::shell
