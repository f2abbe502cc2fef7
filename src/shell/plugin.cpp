#include "shell/plugin.h"

namespace velmora::shell {

namespace {

class SpecPlugin final : public Plugin {
 public:
  explicit SpecPlugin(PluginSpec spec) : spec_(std::move(spec)) {}
  std::string name() const override { return spec_.name; }
  std::vector<std::string> page_scripts() const override { return spec_.page_scripts; }
  Status setup(App& app) override { return spec_.setup ? spec_.setup(app) : Status{}; }
  bool handle(Invocation& invocation) override { return spec_.handler && spec_.handler(invocation); }

 private:
  PluginSpec spec_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(PluginSpec spec) { return std::make_unique<SpecPlugin>(std::move(spec)); }

}  // namespace velmora::shell
