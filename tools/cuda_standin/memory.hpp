#pragma once
// Device memory as a kernel sees it: every global access is looked up in the table of
// live allocations of the launching context. A one-entry cache keeps the common case
// (a thread streaming through one buffer) at two comparisons.
#include <cstddef>
#include <cstdint>
#include <map>

namespace cuda_standin {

struct Allocation {
  std::uint64_t size = 0;
  std::byte* host = nullptr;
  std::uint64_t context = 0;   // owning context id
  bool module_variable = false;
};

using AllocationTable = std::map<std::uint64_t, Allocation>;  // keyed by device base address

class GlobalMemory {
 public:
  GlobalMemory(const AllocationTable& table, std::uint64_t context) : table_(&table), context_(context) {}

  // Host address of [addr, addr + size), or null when the range is not inside one live
  // allocation of the launching context.
  std::byte* translate(std::uint64_t addr, std::uint64_t size) {
    const std::uint64_t off = addr - base_;
    if (off < limit_ && size <= limit_ - off) return host_ + off;
    return slow(addr, size);
  }

 private:
  std::byte* slow(std::uint64_t addr, std::uint64_t size) {
    auto it = table_->upper_bound(addr);
    if (it == table_->begin()) return nullptr;
    --it;
    const Allocation& a = it->second;
    const std::uint64_t off = addr - it->first;
    if (a.context != context_ || off >= a.size || size > a.size - off) return nullptr;
    base_ = it->first;
    limit_ = a.size;
    host_ = a.host;
    return host_ + off;
  }

  const AllocationTable* table_;
  std::uint64_t context_;
  std::uint64_t base_ = ~0ull;
  std::uint64_t limit_ = 0;
  std::byte* host_ = nullptr;
};

}  // namespace cuda_standin
