/*
 * Helpers that pass scenario progress to the executor's signals and run an operation over each
 * component while counting progress. The signals are held weakly, so emitting after they are gone
 * does nothing.
 */
#include "installer-kernel/scenario_context.h"

#include <boost/thread/thread.hpp>

#include "installer-kernel/scenario_executor_signals.h"

namespace InstallerKernel {

void EmitProgress(ScenarioContext& context, bool force) {
  if (auto signals = context.signals.lock()) {
    signals->FireProgressChanged(context.progress, force);
  }
}

void EmitHideWindowRequest(ScenarioContext& context) {
  if (auto signals = context.signals.lock()) {
    signals->FireHideWindowRequest();
  }
}

void RunComponentLoop(ScenarioContext& context, const ComponentMap& components, bool announce,
                      const std::function<void(const std::shared_ptr<Component>&)>& operation) {
  context.progress.components_count = static_cast<std::int32_t>(components.size());
  context.progress.component_index = 0;
  if (announce) {
    EmitProgress(context, true);
  }
  // After each component, the loop stops here if interrupted, then reports progress with the index
  // of the component just done, then advances. Example: three components report indexes 0, 1 and 2
  // and leave the index at 3.
  for (const auto& [type, component] : components) {
    operation(component);
    boost::this_thread::interruption_point();
    EmitProgress(context, true);
    ++context.progress.component_index;
  }
}

}  // namespace InstallerKernel
