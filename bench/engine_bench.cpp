// run_inference on the bundled model against a bare loop of the runtime's own
// Run on the same session and input, in the same process. Prints the
// inferences per second of both and their ratio (goal: at least 0.97).
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <vector>

#include "engine/benchmark.h"
#include "engine/ort_api.h"
#include "engine/session.h"
#include "common/platform.h"

namespace {
using namespace velmora::engine;
using Clock = std::chrono::steady_clock;

// Untimed inferences before the rounds, so the session's first-call costs land in neither
// measurement.
constexpr int kWarmups = 50;
constexpr int kRounds = 5;
constexpr int kPerRound = 400;

// Wraps the frame in one input tensor, then times kPerRound direct Run calls on the session and
// returns calls per second. The fixed 1x3x512x512 shape means frame must hold 3*512*512 floats.
// The tensor uses frame's buffer without copying it, which is why the const_cast is needed.
double bare_run(EngineSession& s, const std::vector<float>& frame) {
  OrtMemoryInfo* info = nullptr;
  (void)ort_error(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info));
  const std::array<int64_t, 4> shape = {1, 3, 512, 512};
  OrtValue* input = nullptr;
  (void)ort_error(ort().CreateTensorWithDataAsOrtValue(info, const_cast<float*>(frame.data()),
                                                       frame.size() * sizeof(float), shape.data(), 4,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
  std::vector<const char*> names;
  for (const std::string& n : s.output_names) names.push_back(n.c_str());
  std::vector<OrtValue*> outs(names.size());
  const char* in_name = s.input_name.c_str();
  const auto began = Clock::now();
  for (int i = 0; i < kPerRound; ++i) {
    // Null output slots make Run allocate each output. Releasing those outputs inside the timed
    // loop charges that allocation to every call.
    std::fill(outs.begin(), outs.end(), nullptr);
    (void)ort_error(ort().Run(s.session.get(), nullptr, &in_name, &input, 1, names.data(), names.size(), outs.data()));
    for (OrtValue* v : outs) ort().ReleaseValue(v);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // The input and the memory info are released after the clock stops, so this cleanup is not
  // timed.
  ort().ReleaseValue(input);
  ort().ReleaseMemoryInfo(info);
  // For example, 400 calls in 2.0 s give 200 inferences per second.
  return kPerRound / seconds;
}

double engine_run(EngineSession& s, const std::vector<float>& frame) {
  const auto began = Clock::now();
  // Each result is discarded; only the loop's wall time counts.
  for (int i = 0; i < kPerRound; ++i) (void)run_inference(s, frame);
  return kPerRound / std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main() {
  // Falls back to the current directory when the executable's directory is unknown.
  const std::filesystem::path model = velmora::executable_dir().value_or(".") / "resources/model/velmora-rally.onnx";
  auto session = create_session(model, ProviderKind::Cpu, {}, false);
  if (!session) {
    fmt::print(stderr, "engine_bench: {}\n", session.error());
    return 1;
  }
  const std::vector<float> frame = make_test_frame();
  for (int i = 0; i < kWarmups; ++i) (void)run_inference(*session, frame);
  // Interleaved rounds, best of each, so machine load hits both alike.
  double best_bare = 0, best_engine = 0;
  for (int r = 0; r < kRounds; ++r) {
    best_bare = std::max(best_bare, bare_run(*session, frame));
    best_engine = std::max(best_engine, engine_run(*session, frame));
  }
  fmt::print("bare OrtApi::Run:  {:.1f} inferences/s ({:.3f} ms)\n", best_bare, 1000.0 / best_bare);
  fmt::print("run_inference:     {:.1f} inferences/s ({:.3f} ms)\n", best_engine, 1000.0 / best_engine);
  // A ratio above 1 means run_inference is faster. The 0.97 goal lets it be at most about 3%
  // slower than the bare loop.
  fmt::print("ratio run_inference / bare: {:.3f} (goal >= 0.97)\n", best_engine / best_bare);
  return 0;
}
