#include "platform/processor.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace platform {

std::uint32_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint32_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1u;
}

namespace {

// The first line of a small system file, or nothing.
std::string first_line(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return {};
  char line[64] = {};
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  if (!read) return {};
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Sysfs's cache size ("32768K", "32M", "512"), in bytes; 0 where it reads otherwise.
std::uint64_t parse_cache_size(const std::string& text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < (std::uint64_t{1} << 40); ++i)
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (i == 0) return 0;
  const std::string unit = text.substr(i);
  if (unit.empty()) return value;
  if (unit == "K") return value << 10;
  if (unit == "M") return value << 20;
  if (unit == "G") return value << 30;
  return 0;
}

std::uint64_t detect_last_level_cache() {
  const ProcessorNode where = current_processor_node();
  const std::string base =
      "/sys/devices/system/cpu/cpu" + std::to_string(where.valid ? where.processor : 0u) + "/cache/index";
  int best_level = 0;
  std::uint64_t bytes = 0;
  for (int index = 0; index < 16; ++index) {
    const std::string dir = base + std::to_string(index) + "/";
    const std::string level = first_line(dir + "level");
    if (level.empty()) break;
    const std::string type = first_line(dir + "type");
    if (type != "Unified" && type != "Data") continue;
    const int l = level[0] - '0';
    const std::uint64_t size = parse_cache_size(first_line(dir + "size"));
    if (l > best_level && size > 0) {
      best_level = l;
      bytes = size;
    }
  }
  return bytes;
}

}  // namespace

std::uint64_t last_level_cache_bytes() {
  static const std::uint64_t bytes = detect_last_level_cache();
  return bytes;
}

ProcessorNode current_processor_node() {
  unsigned cpu = 0;
  unsigned node = 0;
  if (::getcpu(&cpu, &node) != 0) return {};
  if (cpu >= 32768 || node >= 1024) return {};
  return {true, cpu, node};
}

namespace detail {

constinit thread_local std::uint64_t cached_thread_id = kThreadIdUnknown;

// gettid is a system call: ask once per thread.
std::uint64_t query_thread_id() {
  cached_thread_id = static_cast<std::uint64_t>(::gettid());
  return cached_thread_id;
}

}  // namespace detail

}  // namespace platform
