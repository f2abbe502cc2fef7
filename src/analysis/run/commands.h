// The run commands: analysis_start does the quick checks, registers the run
// and starts its thread; analysis_stop sets a run's stop flag.
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/run/driver.h"
#include "analysis/run_request.h"
#include "common/result.h"

namespace velmora::shell {
class App;
class MessageChannel;
}  // namespace velmora::shell

namespace velmora::analysis {

Result<std::uint64_t> analysis_start(const shell::App& app, RunRequest request,
                                     std::shared_ptr<shell::MessageChannel> on_event);

// The same with the run's services and sink given (tests).
Result<std::uint64_t> analysis_start_with(const shell::App& app, RunRequest request, EventSink sink,
                                          RunServices services);

void analysis_stop(std::uint64_t run_id);

// The frame total offered to the platform hook: totalFrames when present and
// not 0, else ceil((durationSec - startTime) x targetFps - 1e-9) (0 when
// negative or not a number) + startFrame, saturating.
std::uint64_t run_frame_total(const RunRequest& request);

// The body of the run thread: the run, then its registry entry goes. A
// failure of the run's own code still closes the run with an "error" and
// "[ENGINE] run threads finished", and the entry goes all the same.
void run_thread(RunContext ctx, const RunServices& services);

}  // namespace velmora::analysis
