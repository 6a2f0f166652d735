// Allocator configuration: reading and parsing the variables, their order and
// effects, and reading the environment once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ossary/config/config.hpp"
#include "ossary/decay/decay.hpp"
#include "ossary/ossary.hpp"
#include "ossary/prof/sampler.hpp"

namespace {

using namespace ossary::config;

// Defined first: nothing in this process may have allocated a small block before it.
TEST(ConfigInit, ReadsTheEnvironmentOnce) {
  ::setenv("OSSARY_MAX_RETAINED_SEGMENTS", " 7 ", 1);
  // A buffer above 16 KiB alone never starts the configuration.
  void* big = ossary::ossary_alloc_aligned(20000, 64);
  ossary::ossary_deallocate(big, 64, 20000);
  EXPECT_FALSE(allocator_config().config_started.load());
  EXPECT_EQ(max_retained_segments(), kDefaultMaxRetainedSegments);

  // Two threads' first small allocations at once: configured, once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([] { ossary::ossary_deallocate(ossary::ossary_alloc_aligned(64, 64), 64, 64); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(allocator_config().config_started.load());
  EXPECT_EQ(max_retained_segments(), 7u);

  // Later changes of the environment have no effect.
  ::setenv("OSSARY_MAX_RETAINED_SEGMENTS", "9", 1);
  ossary_config_init();
  std::thread([] { ossary::ossary_deallocate(ossary::ossary_alloc_aligned(64, 64), 64, 64); }).join();
  EXPECT_EQ(max_retained_segments(), 7u);
  ::unsetenv("OSSARY_MAX_RETAINED_SEGMENTS");
  EXPECT_FALSE(ossary::decay::decay_thread_started());
}

TEST(ConfigParse, ValueText) {
  const std::string thirty_one(31, '5');
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"12", "12"},
      {" 12 ", "12"},
      {"\t12\n", "12"},
      {"\xC2\xA0" "12\xE3\x80\x80", "12"},  // no-break space and ideographic space are white space
      {"\xE2\x80\x8B" "1", "\xE2\x80\x8B" "1"},  // a zero-width space is not
      {thirty_one, thirty_one},
      {" " + std::string(29, '5') + " ", std::string(29, '5')},
      {thirty_one + " ", std::nullopt},  // 32 bytes before trimming
      {std::string(40, '1'), std::nullopt},
      {"", std::nullopt},
      {"   ", ""},
      {"1\xFF", std::nullopt},            // not UTF-8
      {"\xC0\xB1", std::nullopt},         // overlong encoding of "1"
      {"\xED\xA0\x80", std::nullopt},     // a surrogate
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> raw =
        c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    const std::optional<std::string_view> got = env_text(raw);
    EXPECT_EQ(got.has_value(), c.text.has_value()) << (c.raw ? "'" + *c.raw + "'" : "<unset>");
    if (got && c.text) {
      EXPECT_EQ(std::string(*got), *c.text);
    }
  }
}

TEST(ConfigParse, Numbers) {
  const std::pair<std::string, std::optional<u64>> cases[] = {
      {"12", 12}, {"+12", 12}, {"0012", 12}, {"0", 0},
      {"18446744073709551615", ~u64{0}}, {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"-3", std::nullopt}, {"12abc", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"1 2", std::nullopt}, {"++1", std::nullopt},
      {"+-1", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt}, {"\xD9\xA3", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_env_u64(text), value) << text;
}

TEST(ConfigParse, Booleans) {
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"1", true}, {"0", false}, {"true", true}, {"TRUE", true}, {"tRuE", true}, {"false", false},
      {"False", false}, {"yes", std::nullopt}, {"on", std::nullopt}, {"01", std::nullopt},
      {"t", std::nullopt}, {"", std::nullopt}, {"truee", std::nullopt}, {"2", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_env_bool(text), value) << text;
}

// A fake environment that records which variables were read, in order.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> read;
  EnvLookup lookup() {
    return [this](const char* name) -> std::optional<std::string> {
      read.emplace_back(name);
      const auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(ConfigRun, RetainedSegmentCap) {
  const std::pair<std::string, u64> cases[] = {
      {"5000", 1024}, {" 12 ", 12}, {"+12", 12}, {"-3", 1024}, {"12abc", 1024}, {"0", 0},
      {std::string(29, '0') + "12", 12}, {std::string(29, '0') + "12 ", 1024},
  };
  for (const auto& [text, cap] : cases) {
    FakeEnv reset{{{"OSSARY_MAX_RETAINED_SEGMENTS", "1024"}}, {}};
    config_run(reset.lookup());
    FakeEnv env{{{"OSSARY_MAX_RETAINED_SEGMENTS", text}}, {}};
    config_run(env.lookup());
    EXPECT_EQ(max_retained_segments(), cap) << "'" << text << "'";
  }
  // Every name is within the 63-byte limit and the readers ask for them in order.
  FakeEnv env;
  config_run(env.lookup());
  const std::vector<std::string> order = {"OSSARY_MAX_RETAINED_SEGMENTS", "OSSARY_ENABLE_HUGEPAGE_HINT",
                                          "OSSARY_PURGE_CADENCE_MS", "OSSARY_PROF", "OSSARY_LEAK_DETECTOR"};
  EXPECT_EQ(env.read, order);
  EXPECT_EQ(env_bool(env.lookup(), std::string(64, 'A').c_str()), std::nullopt);
}

TEST(ConfigRun, HintAndCadence) {
  FakeEnv env{{{"OSSARY_ENABLE_HUGEPAGE_HINT", " FALSE "}, {"OSSARY_PURGE_CADENCE_MS", "0"}}, {}};
  config_run(env.lookup());
  EXPECT_FALSE(allocator_config().hugepage_hint.load());
  // A cadence of 0 is the same as none: no decay thread.
  EXPECT_EQ(purge_cadence_ms(), 0u);
  EXPECT_FALSE(ossary::decay::decay_thread_started());
}

// The profiler switches stay on once set, so these run last and in this order.
TEST(ConfigRun, ProfilerSwitches) {
  using ossary::prof::prof_control;
  FakeEnv off{{{"OSSARY_PROF", "0"}, {"OSSARY_PROF_SAMPLE_INTERVAL", "1000"}}, {}};
  config_run(off.lookup());
  EXPECT_FALSE(prof_control.sampler_enabled.load());
  EXPECT_EQ(std::count(off.read.begin(), off.read.end(), "OSSARY_PROF_SAMPLE_INTERVAL"), 0);

  FakeEnv on{{{"OSSARY_PROF", "1"}}, {}};
  config_run(on.lookup());
  EXPECT_TRUE(prof_control.sampler_enabled.load());
  EXPECT_TRUE(prof_control.any_hook_active.load());
  EXPECT_EQ(prof_control.sample_interval.load(), 524288u);
  EXPECT_FALSE(prof_control.leak_detector_enabled.load());

  FakeEnv set{{{"OSSARY_PROF", "true"}, {"OSSARY_PROF_SAMPLE_INTERVAL", "1000"}}, {}};
  config_run(set.lookup());
  EXPECT_EQ(prof_control.sample_interval.load(), 1000u);
  FakeEnv bad{{{"OSSARY_PROF", "TRUE"}, {"OSSARY_PROF_SAMPLE_INTERVAL", "abc"}}, {}};
  config_run(bad.lookup());
  EXPECT_EQ(prof_control.sample_interval.load(), 524288u);

  FakeEnv leak{{{"OSSARY_LEAK_DETECTOR", "1"}}, {}};
  config_run(leak.lookup());
  EXPECT_TRUE(prof_control.leak_detector_enabled.load());
}

}  // namespace
