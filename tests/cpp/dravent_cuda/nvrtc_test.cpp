// Every failure text of the NVRTC binding, against a scripted NVRTC (fake_nvrtc/) put
// first on the loader path of a child process: the library is loaded once per
// process, and the machine's own NVRTC cannot be made to fail on demand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dravent_cuda/infrastructure/compiler.hpp"
#include "dravent_cuda/infrastructure/kernel_cache.hpp"
#include "support.hpp"

namespace cuda_test {
namespace {

using dravent_core::domain::Dispatch;

constexpr const char* kSource = "extern \"C\" __global__ void k(float* x) { x[0] = 1.0f; }";

// The threadsafe style runs the test binary again for each child instead of continuing from a
// fork. The child then starts with no NVRTC loaded and its loader reads the library path set by
// the test, so the environment must be in place before EXPECT_EXIT.
class Nvrtc : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Both outcomes are labelled, so that a PTX text returned where an error was expected can be told
// apart in the report.
std::string describe(const std::expected<std::string, std::string>& r) {
  return r ? "PTX \"" + *r + "\"" : "error \"" + r.error() + "\"";
}

// One child goes through all the cases. The library stays loaded, and only the script variable
// changes between compiles.
TEST_F(Nvrtc, EveryAnswerOfTheCompilerBecomesItsText) {
  ChildEnvironment env{{"LD_LIBRARY_PATH", DRAVENT_FAKE_NVRTC_DIR}, {"CUDA_PATH", "/nonexistent"}};
  // The lambda runs in the child only. It returns the collected mismatches, and an empty string is
  // the passing result that gives exit code 0.
  EXPECT_EXIT(finish_child([] {
                // Shared by the three cases in which a program exists and destroying it fails.
                const base::Event destroy_event =
                    error_event(kCompilerEventTarget, "NVRTC program release failed; program retained",
                                "nvrtcDestroyProgram", 9);
                // The log ends in a newline, so in the case where the destroy fails as well, the
                // "; nvrtcDestroyProgram" part starts on a line of its own.
                const std::string log = "kernel.cu(3): error: expected a \";\"\n";
                // When ok is set, text is the expected PTX, otherwise the expected error. A failed
                // destroy turns even a successful compile into an error, and after an earlier
                // failure it is appended to that text.
                const struct {
                  const char* script;
                  bool ok;
                  std::string text;
                  std::vector<base::Event> events;
                } cases[] = {
                    {"", true, "// fake ptx\n.version 8.0\n", {}},
                    // No program was made, so none is destroyed (a destroy would fail here).
                    {"nvrtcCreateProgram=5,nvrtcDestroyProgram=9", false, "nvrtcCreateProgram failed: 5", {}},
                    {"nvrtcCompileProgram=6", false, "nvrtcCompileProgram failed (code 6). Log:\n" + log, {}},
                    // The options in order; no CUDA headers lie near the fake.
                    {"nvrtcCompileProgram=6,log=options", false,
                     "nvrtcCompileProgram failed (code 6). Log:\n--std=c++11\n--gpu-architecture=compute_86", {}},
                    {"nvrtcCompileProgram=6,log=invalid", false,
                     "nvrtcCompileProgram failed (code 6). Log:\nbad \xEF\xBF\xBD\xEF\xBF\xBD byte\n", {}},
                    {"nvrtcCompileProgram=6,log=empty", false,
                     "nvrtcCompileProgram failed (code 6). Log:\n<no compile log available>", {}},
                    {"nvrtcCompileProgram=6,nvrtcGetProgramLogSize=3", false,
                     "nvrtcCompileProgram failed (code 6). Log:\n<no compile log available>", {}},
                    {"nvrtcCompileProgram=6,nvrtcGetProgramLog=4", false,
                     "nvrtcCompileProgram failed (code 6). Log:\n<nvrtcGetProgramLog failed>", {}},
                    {"nvrtcGetPTXSize=-3", false, "nvrtcGetPTXSize failed: -3", {}},
                    {"nvrtcGetPTX=4", false, "nvrtcGetPTX failed: 4", {}},
                    {"ptx=invalid", false, "PTX is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 13",
                     {}},
                    {"nvrtcDestroyProgram=9", false, "nvrtcDestroyProgram -> 9", {destroy_event}},
                    {"nvrtcCompileProgram=6,nvrtcDestroyProgram=9", false,
                     "nvrtcCompileProgram failed (code 6). Log:\n" + log + "; nvrtcDestroyProgram -> 9",
                     {destroy_event}},
                    {"nvrtcGetPTX=4,nvrtcDestroyProgram=9", false, "nvrtcGetPTX failed: 4; nvrtcDestroyProgram -> 9",
                     {destroy_event}},
                };
                // Mismatches are gathered instead of stopping at the first, so one run of the
                // child reports every case that went wrong.
                std::string failures;
                for (const auto& c : cases) {
                  ::setenv("DRAVENT_FAKE_NVRTC", c.script, 1);
                  // A new recorder for each case keeps the events of one compile out of the
                  // comparison for the next.
                  EventRecorder events;
                  // The architecture number 86 is what appears as compute_86 in the case that
                  // echoes the options.
                  const auto result = compile_cuda_source_for_architecture(kSource, 86);
                  const bool as_expected = c.ok ? result == c.text : !result && result.error() == c.text;
                  if (!as_expected) failures += std::string(c.script) + ": " + describe(result) + "\n";
                  // Events are checked apart from the text, so a case with the right message still
                  // fails if it logs too much or too little.
                  if (events.events() != c.events) failures += std::string(c.script) + ": unexpected events\n";
                }
                return failures;
              }()),
              ::testing::ExitedWithCode(0), "");
}

// A library that opens but lacks an entry point must count as no NVRTC at all, with the same plain
// text as the answer.
TEST_F(Nvrtc, AnNvrtcWithoutEveryEntryPointIsNotAvailable) {
  ChildEnvironment env{{"LD_LIBRARY_PATH", DRAVENT_FAKE_NVRTC_WITHOUT_LOG_DIR}, {"CUDA_PATH", "/nonexistent"}};
  EXPECT_EXIT(finish_child([] {
                std::string failures;
                // The second attempt shows that the refusal holds for later requests and that no
                // half-filled table is used by then.
                for (int attempt = 0; attempt < 2; ++attempt) {
                  const auto result = compile_cuda_source_for_architecture(kSource, 86);
                  if (result || result.error() != "NVRTC driver not available") failures += describe(result) + "\n";
                }
                // Looks at the stored table itself, which must stay null and not merely lead to an
                // error.
                if (nvrtc_api() != nullptr) failures += "an NVRTC table was stored\n";
                return failures;
              }()),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(Nvrtc, TheKernelCacheWrapsTheTextAndCompilesAgainAfterAFailure) {
  const std::string path = std::string(DRAVENT_FAKE_NVRTC_DIR) + ":" + DRAVENT_STANDIN_DIR;
  ChildEnvironment env{{"LD_LIBRARY_PATH", path.c_str()}, {"DRAVENT_CUDA_STANDIN", "quiet"}};
  EXPECT_EXIT(finish_child([] {
                auto device = acquire_cuda_device(0);
                // Any text returned here counts as a failure, so a missing device cannot pass
                // unnoticed.
                if (!device) return std::string("no device");
                const auto key = KernelKey::with_block(KernelKind::Unary, kernel_ids::kExp, 256);
                std::string failures;
                // The same key is requested twice with different statuses. If the first failure
                // had been cached, the second round would still report 5 instead of 7.
                for (const char* status : {"5", "7"}) {
                  ::setenv("DRAVENT_FAKE_NVRTC", (std::string("nvrtcCreateProgram=") + status).c_str(), 1);
                  // The cache puts the kernel's name in front and keeps the binding's own text
                  // unchanged after it.
                  const AcceleratorError expected =
                      Dispatch{std::string("CUDA compilation failed for k: nvrtcCreateProgram failed: ") + status};
                  // A template: its braces are doubled.
                  auto kernel = get_or_compile_kernel(*device, key, "k", "__global__ void k() {{}}", {});
                  if (error_of(kernel) != expected) failures += debug_string(error_of(kernel)) + "\n";
                }
                return failures;
              }()),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cuda_test
