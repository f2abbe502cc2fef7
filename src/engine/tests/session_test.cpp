/*
 * Tests the engine's session layer against small generated ONNX models and the CPU provider. It
 * covers how the bundled model is located, the WebGPU plugin status text, the refusal texts of
 * create_session, and how run_inference picks the logits and boxes outputs by shape. It also
 * covers the process-wide diagnostic line queue. Each inference test opens its own CPU session
 * through cpu_session, then compares outputs with values that are derived here from how the models
 * were generated.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/benchmark.h"
#include "engine/runtime.h"
#include "engine/session.h"
#include "engine/tests/engine_test_support.h"

namespace velmora::engine {
namespace {
namespace fs = std::filesystem;
using testing::test_model;

// The exact text run_inference returns when either the logits or the boxes output cannot be found.
const std::string kUnexpectedOutputs =
    "Unexpected model outputs: expected logits [numQueries, W] and boxes [numQueries, 4]";

// Opens a CPU session with an empty profile path and profiling off. A failure is recorded together
// with its message instead of ending the test.
EngineSession cpu_session(const fs::path& model) {
  Result<EngineSession> s = create_session(model, ProviderKind::Cpu, fs::path(), false);
  if (!s) ADD_FAILURE() << s.error();
  return std::move(*s);
}

// The model must sit at resources/model/velmora-rally.onnx under the app's resource directory.
// When that directory cannot be resolved at all, its error is passed on unchanged.
TEST(ModelPath, FoundBesideTheExecutableOrNamedWhenMissing) {
  testing::TestApp with_model;
  ASSERT_EQ(model_path(with_model.app()), testing::default_model());

  testing::TempDir empty;
  testing::TestApp without(empty.path());
  EXPECT_EQ(model_path(without.app()).error(),
            "bundled model not found at " + (empty.path() / "resources/model/velmora-rally.onnx").string());

  testing::TestApp unresolved{fs::path()};
  Result<fs::path> err = model_path(unresolved.app());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), unresolved.app().resource_dir().error());
}

// On this Linux build the status names the plugin's expected library path under the executable's
// resources.
TEST(ProviderPluginStatus, NamesTheMissingLibrary) {
  EXPECT_EQ(provider_plugin_status(),
            "WebGPU plugin not available (" +
                (testing::bin_dir() / "resources/ort-ep/linux/libonnxruntime_providers_webgpu.so").string() +
                " not found)");
  // The candidates have no WebGPU entry without a device.
  EXPECT_EQ(benchmark_candidates(), (std::vector{ProviderKind::Directml, ProviderKind::Cpu}));
}

// Every non-CPU provider is refused on this build with its own text. The CPU rows show file errors
// and a model without any input.
TEST(CreateSession, RefusalTexts) {
  const fs::path model = testing::default_model();
  struct Row {
    ProviderKind kind;
    fs::path model;
    std::string error;
  };
  const Row rows[] = {
      {ProviderKind::CoremlAne, model, "CoreML (Neural Engine) is not available on this platform"},
      {ProviderKind::CoremlGpu, model, "CoreML (GPU) is not available on this platform"},
      {ProviderKind::CoremlCpu, model, "CoreML (CPU) is not available on this platform"},
      {ProviderKind::Directml, model, "DirectML is not supported in this build of ONNX Runtime"},
      {ProviderKind::Webgpu, model, "no WebGPU device"},
      {ProviderKind::Cpu, "/nonexistent/m.onnx", "File at `/nonexistent/m.onnx` does not exist"},
      {ProviderKind::Cpu, test_model("no-input.onnx"), "model has no input"},
  };
  for (const Row& r : rows) {
    Result<EngineSession> s = create_session(r.model, r.kind, fs::path(), false);
    ASSERT_FALSE(s) << r.error;
    EXPECT_EQ(s.error(), r.error);
  }
  // A file that is not a model must fail with some text, and ONNX Runtime's "[ONNXRuntimeError]"
  // prefix must not appear in it.
  testing::TempDir dir;
  testing::write_file(dir.path() / "junk.onnx", "not a model");
  Result<EngineSession> junk = create_session(dir.path() / "junk.onnx", ProviderKind::Cpu, fs::path(), false);
  ASSERT_FALSE(junk);
  EXPECT_FALSE(junk.error().empty());
  EXPECT_EQ(junk.error().find("[ONNXRuntimeError]"), std::string::npos) << junk.error();
}

// A new session starts with profiling off and a countdown of 100.
TEST(CreateSession, ReadsTheFirstInputName) {
  EngineSession s = cpu_session(testing::default_model());
  EXPECT_EQ(s.input_name, "input");
  EXPECT_FALSE(s.profiling);
  EXPECT_EQ(s.profile_countdown, 100u);
}

// The generated models give element i of their logits the value
// (i mod 97) / 10 - 4 and of their boxes (i mod 50) / 100.
float ramp_logit(std::size_t i) { return static_cast<float>((i % 97) / 10.0 - 4.0); }
// Worked values: ramp_logit(96) is 9.6 - 4 = 5.6 and ramp_logit(97) wraps back to -4. ramp_box(49)
// is 0.49 and ramp_box(50) is 0.
float ramp_box(std::size_t i) { return static_cast<float>((i % 50) / 100.0); }

// 27300 logits are 300 queries of width 91, and 1200 box values are 300 queries of 4. The three
// models lay out the same values in different ranks, and all must give this result.
TEST(RunInference, OutputsAreTakenByShape) {
  const std::vector<float> frame(kModelInputValues, 0.25f);
  for (const char* name : {"rank3.onnx", "rank2.onnx", "rank4-ignored.onnx"}) {
    EngineSession s = cpu_session(test_model(name));
    Result<ModelOutputs> out = run_inference(s, frame);
    ASSERT_TRUE(out) << name << ": " << out.error();
    EXPECT_EQ(out->width, 91u) << name;
    ASSERT_EQ(out->logits.size(), 27300u) << name;
    ASSERT_EQ(out->boxes.size(), 1200u) << name;
    // Indices 96 and 97 sit on either side of the ramp's wrap, and 27299 is the last element.
    for (std::size_t i : {std::size_t{0}, std::size_t{96}, std::size_t{97}, std::size_t{27299}}) {
      EXPECT_FLOAT_EQ(out->logits[i], ramp_logit(i)) << name << " logit " << i;
    }
    for (std::size_t i : {std::size_t{0}, std::size_t{49}, std::size_t{1199}}) {
      EXPECT_FLOAT_EQ(out->boxes[i], ramp_box(i)) << name << " box " << i;
    }
  }
}

// The same frame must give identical logits and boxes whichever order the model declares its two
// outputs in.
TEST(RunInference, OutputOrderDoesNotMatter) {
  std::vector<float> frame = make_test_frame();
  EngineSession a = cpu_session(testing::default_model());
  EngineSession b = cpu_session(test_model("swapped-outputs.onnx"));
  Result<ModelOutputs> oa = run_inference(a, frame);
  Result<ModelOutputs> ob = run_inference(b, frame);
  ASSERT_TRUE(oa && ob);
  EXPECT_EQ(oa->width, 2u);
  EXPECT_EQ(oa->logits, ob->logits);
  EXPECT_EQ(oa->boxes, ob->boxes);
}

TEST(RunInference, MissingLogitsOrBoxes) {
  const std::vector<float> frame(kModelInputValues, 0.0f);
  for (const char* name : {"logits-only.onnx", "boxes-only.onnx"}) {
    EngineSession s = cpu_session(test_model(name));
    Result<ModelOutputs> out = run_inference(s, frame);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), kUnexpectedOutputs) << name;
  }
}

// The runtime's error must still mention the input and lose ONNX Runtime's prefix. A second run on
// the same session must fail the same way instead of breaking the session.
TEST(RunInference, RuntimeFailureIsPassedOnAndLeavesTheSessionUsable) {
  EngineSession s = cpu_session(test_model("wrong-input.onnx"));
  const std::vector<float> frame(kModelInputValues, 0.0f);
  Result<ModelOutputs> out = run_inference(s, frame);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("input"), std::string::npos) << out.error();
  EXPECT_EQ(out.error().find("[ONNXRuntimeError]"), std::string::npos) << out.error();
  EXPECT_EQ(run_inference(s, frame).error(), out.error());
}

// The first take empties any lines that earlier tests left in the shared queue, so only the two
// pushed here remain.
TEST(DiagLines, TakenOnce) {
  (void)take_diag_lines();
  push_diag_line("[DIAG] one");
  push_diag_line("[DIAG] two");
  EXPECT_EQ(take_diag_lines(), (std::vector<std::string>{"[DIAG] one", "[DIAG] two"}));
  EXPECT_TRUE(take_diag_lines().empty());
}

// The cell-means model has known weights: per 128-pixel cell of a 4x4 grid,
// logit 0 is the mean of plane 0 and logit 1 minus the mean of plane 2. The
// expectation is computed here from the test frame's definition alone.
TEST(RunInference, KnownWeightsOnTheTestFrame) {
  // The per-plane normalisation (value - mean) / sd that the expectation applies to each pixel.
  const double mean[3] = {0.485, 0.456, 0.406};
  const double sd[3] = {0.229, 0.224, 0.225};
  // Pixel level in 0..1 of the test frame: a bright disc of radius 4 around (300, 260), a dark
  // band over rows 112 to 399, and grey elsewhere.
  auto level = [](int x, int y) {
    if ((x - 300) * (x - 300) + (y - 260) * (y - 260) <= 16) return 245.0 / 255.0;
    if (y >= 112 && y <= 399) return 70.0 / 255.0;
    return 114.0 / 255.0;
  };
  EngineSession s = cpu_session(test_model("cell-means.onnx"));
  Result<ModelOutputs> out = run_inference(s, make_test_frame());
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->width, 3u);
  ASSERT_EQ(out->logits.size(), 48u);
  for (int q = 0; q < 16; ++q) {
    double sum0 = 0, sum2 = 0;
    // Cell q covers rows q/4 and columns q%4 of 128-pixel blocks. For example, q = 6 spans y
    // 128..255 and x 256..383.
    for (int y = (q / 4) * 128; y < (q / 4 + 1) * 128; ++y) {
      for (int x = (q % 4) * 128; x < (q % 4 + 1) * 128; ++x) {
        sum0 += (level(x, y) - mean[0]) / sd[0];
        sum2 += (level(x, y) - mean[2]) / sd[2];
      }
    }
    // 16384 = 128 * 128 pixels per cell turns the sums into means. The third logit is a constant
    // 1.
    EXPECT_NEAR(out->logits[q * 3], sum0 / 16384, 5e-4) << q;
    EXPECT_NEAR(out->logits[q * 3 + 1], -sum2 / 16384, 5e-4) << q;
    EXPECT_FLOAT_EQ(out->logits[q * 3 + 2], 1.0f);
    // Box x and y are the cell centres in 0..1. For q = 6, x = 2.5 / 4 = 0.625 and y = 1.5 / 4 =
    // 0.375.
    EXPECT_FLOAT_EQ(out->boxes[q * 4], (q % 4 + 0.5f) / 4);
    EXPECT_FLOAT_EQ(out->boxes[q * 4 + 1], (q / 4 + 0.5f) / 4);
  }
}

}  // namespace
}  // namespace velmora::engine
