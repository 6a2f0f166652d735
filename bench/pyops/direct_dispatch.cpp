// The floor under pydravent's add, exp, sum and matmul on WebGPU: the same WGSL kernels
// recorded and submitted straight through wgpu-native, with nothing of our runtime in
// between (no pipeline cache, no pools, no binding layer). Pipelines and inputs are made
// once; each call creates its bind group(s), records one encoder and submits it without
// waiting, as the library's operations do. Each size is measured twice: with a
// preallocated output ("floor") and with a new output buffer per call, which is what a
// call that returns a new array must pay. Prints one JSON object per measurement.
#include <webgpu.h>
#include <wgpu.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dravent_wgpu/application/kernels/elementwise.hpp"
#include "dravent_wgpu/application/kernels/reduction.hpp"
#include "dravent_wgpu/application/product_kernels.hpp"

namespace {

namespace kernels = dravent_wgpu::application::kernels;
namespace app = dravent_wgpu::application;

// The kernels are generated for this workgroup width and groups_of divides by it, so both must use
// the same number, or a dispatch would cover too few or too many elements.
constexpr std::uint32_t kWidth = 256;
constexpr double kMinSeconds = 0.3;

// The view borrows the characters and carries their length, so the string must outlive the call
// that reads the view, but needs no terminator.
WGPUStringView view(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "direct_dispatch: %s\n", what);
  std::exit(1);
}

// Plain handles with no destructor: copying a Gpu adds no reference, and main releases the three
// handles once, at the end.
struct Gpu {
  WGPUInstance instance = nullptr;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
};

Gpu acquire() {
  Gpu g;
  g.instance = wgpuCreateInstance(nullptr);
  if (!g.instance) die("no instance");
  WGPUAdapter adapter = nullptr;
  WGPURequestAdapterCallbackInfo acb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  // The pointer is tested straight after the request, with no event processing in between, so
  // acquire relies on the callback having run before the request returns. A failed request leaves
  // the pointer null and ends the program.
  acb.mode = WGPUCallbackMode_AllowSpontaneous;
  acb.callback = [](WGPURequestAdapterStatus, WGPUAdapter a, WGPUStringView, void* out, void*) {
    *static_cast<WGPUAdapter*>(out) = a;
  };
  acb.userdata1 = &adapter;
  WGPURequestAdapterOptions opts = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  wgpuInstanceRequestAdapter(g.instance, &opts, acb);
  if (!adapter) die("no adapter");
  WGPURequestDeviceCallbackInfo dcb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  dcb.mode = WGPUCallbackMode_AllowSpontaneous;
  dcb.callback = [](WGPURequestDeviceStatus, WGPUDevice d, WGPUStringView, void* out, void*) {
    *static_cast<WGPUDevice*>(out) = d;
  };
  dcb.userdata1 = &g.device;
  // The device asks for everything the adapter offers. Without requiredLimits it would get
  // WebGPU's default limits, whatever the hardware can do.
  WGPULimits limits = WGPU_LIMITS_INIT;
  wgpuAdapterGetLimits(adapter, &limits);
  WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
  desc.requiredLimits = &limits;
  wgpuAdapterRequestDevice(adapter, &desc, dcb);
  if (!g.device) die("no device");
  g.queue = wgpuDeviceGetQueue(g.device);
  wgpuAdapterRelease(adapter);
  return g;
}

WGPUComputePipeline pipeline(const Gpu& g, const std::string& wgsl) {
  WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
  source.code = view(wgsl);
  WGPUShaderModuleDescriptor md = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
  // The WGSL text travels in a chained struct, so source and the string behind it must stay alive
  // until the module has been created.
  md.nextInChain = &source.chain;
  WGPUShaderModule module = wgpuDeviceCreateShaderModule(g.device, &md);
  WGPUComputePipelineDescriptor pd = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  pd.compute.module = module;
  pd.compute.entryPoint = view("main");
  WGPUComputePipeline p = wgpuDeviceCreateComputePipeline(g.device, &pd);
  wgpuShaderModuleRelease(module);
  if (!p) die("pipeline");
  return p;
}

WGPUBuffer buffer(const Gpu& g, std::uint64_t bytes, WGPUBufferUsage usage) {
  WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
  // Sizes below 4 bytes, 0 included, are raised to one 32-bit value. Larger sizes pass unchanged.
  bd.size = bytes < 4 ? 4 : bytes;
  bd.usage = usage;
  WGPUBuffer b = wgpuDeviceCreateBuffer(g.device, &bd);
  if (!b) die("buffer");
  return b;
}

// CopyDst is what lets filled write the input values through the queue.
constexpr WGPUBufferUsage kStorage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;
constexpr WGPUBufferUsage kUniform = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;

WGPUBuffer filled(const Gpu& g, std::uint64_t n, float value) {
  WGPUBuffer b = buffer(g, n * 4, kStorage);
  std::vector<float> host(n, value);
  // The queue copies the data before this call returns, so host may be destroyed at once. The
  // caller owns the returned buffer.
  wgpuQueueWriteBuffer(g.queue, b, 0, host.data(), n * 4);
  return b;
}

struct Binding {
  // A borrowed handle: whoever created the buffer releases it, and a Binding or Pass may be copied
  // freely.
  WGPUBuffer buffer;
  std::uint64_t bytes;
};

// One pass of `p` over a bind group of `bindings` (binding i = entry i).
struct Pass {
  WGPUComputePipeline pipeline;
  std::vector<Binding> bindings;
  // Workgroup counts, not element counts; submit fixes the third dimension at 1.
  std::uint32_t x, y;
};

// Records and submits one encoder holding `passes`, without waiting.
void submit(const Gpu& g, const std::vector<Pass>& passes) {
  std::vector<WGPUBindGroup> groups;
  WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(g.device, nullptr);
  for (const Pass& pass : passes) {
    std::vector<WGPUBindGroupEntry> entries(pass.bindings.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i] = WGPU_BIND_GROUP_ENTRY_INIT;
      entries[i].binding = static_cast<std::uint32_t>(i);
      entries[i].buffer = pass.bindings[i].buffer;
      entries[i].size = pass.bindings[i].bytes;
    }
    WGPUBindGroupDescriptor bgd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    // The pipelines are created without an explicit layout, so theirs is derived from the shader,
    // and a bind group must take its layout from the very pipeline it is used with. The getter
    // returns a new reference, which is released below; otherwise each call would leak one.
    bgd.layout = wgpuComputePipelineGetBindGroupLayout(pass.pipeline, 0);
    bgd.entryCount = entries.size();
    bgd.entries = entries.data();
    WGPUBindGroup group = wgpuDeviceCreateBindGroup(g.device, &bgd);
    wgpuBindGroupLayoutRelease(bgd.layout);
    groups.push_back(group);
    // Each Pass gets its own compute pass in the shared encoder. They take effect in recorded
    // order, so a pass can read what the one before it wrote, which sum depends on.
    WGPUComputePassEncoder cp = wgpuCommandEncoderBeginComputePass(encoder, nullptr);
    wgpuComputePassEncoderSetPipeline(cp, pass.pipeline);
    wgpuComputePassEncoderSetBindGroup(cp, 0, group, 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(cp, pass.x, pass.y, 1);
    wgpuComputePassEncoderEnd(cp);
    wgpuComputePassEncoderRelease(cp);
  }
  WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
  wgpuQueueSubmit(g.queue, 1, &commands);
  wgpuCommandBufferRelease(commands);
  wgpuCommandEncoderRelease(encoder);
  // This drops only our references. Submitted work keeps the resources it uses alive, which is
  // also why callers may release an output buffer right after submit.
  for (WGPUBindGroup group : groups) wgpuBindGroupRelease(group);
}

// Blocks until the device has finished the submitted work; per_call needs this so that its time
// covers execution and not just recording.
void wait_idle(const Gpu& g) { wgpuDevicePoll(g.device, true, nullptr); }

// Seconds per call of `call`, over batches of calls each ended by a wait, doubling
// until at least kMinSeconds have passed (three warm-up calls first).
template <typename Call>
double per_call(const Gpu& g, Call&& call) {
  for (int i = 0; i < 3; ++i) call();
  wait_idle(g);
  using clock = std::chrono::steady_clock;
  // The clock is checked only after a whole batch, so the total overshoots the minimum. At 1 ms
  // per call, batches 1, 2, 4 and so on reach 255 calls after eight rounds, still under 0.3 s, and
  // the ninth ends at 511 calls in about 0.51 s. Growing batches also spread the cost of the wait
  // over more calls.
  std::uint64_t calls = 0, batch = 1;
  const auto start = clock::now();
  double elapsed = 0;
  while (elapsed < kMinSeconds) {
    for (std::uint64_t i = 0; i < batch; ++i) call();
    wait_idle(g);
    calls += batch;
    batch *= 2;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  }
  return elapsed / static_cast<double>(calls);
}

// Takes seconds and prints microseconds: 0.0000123 becomes 12.300. The flush hands each line to a
// reading process as soon as it is measured.
void report(const char* op, std::uint64_t size, const char* variant, double seconds) {
  std::printf("{\"op\": \"%s\", \"size\": %llu, \"variant\": \"%s\", \"us\": %.3f}\n", op,
              static_cast<unsigned long long>(size), variant, seconds * 1e6);
  std::fflush(stdout);
}

// Rounds up, so a partly filled last group still runs: 10000 elements at width 256 give 10255 /
// 256 = 40 groups, and 16 elements give 1.
std::uint32_t groups_of(std::uint64_t n, std::uint32_t w) { return static_cast<std::uint32_t>((n + w - 1) / w); }

// An element-wise kernel over n elements: inputs bound first, the output last.
void elementwise(const Gpu& g, const char* op, WGPUComputePipeline p, std::uint64_t n, int inputs) {
  std::vector<Binding> bindings;
  for (int i = 0; i < inputs; ++i) bindings.push_back({filled(g, n, 1.5f), n * 4});
  WGPUBuffer out = buffer(g, n * 4, kStorage);
  auto passes = [&](WGPUBuffer o) {
    auto b = bindings;
    b.push_back({o, n * 4});
    return std::vector<Pass>{{p, b, groups_of(n, kWidth), 1}};
  };
  // Built outside the timed call, so the floor variant pays for no list building. The new-output
  // variant rebuilds its list each time because the output handle changes.
  const auto fixed = passes(out);
  report(op, n, "floor", per_call(g, [&] { submit(g, fixed); }));
  report(op, n, "new-output", per_call(g, [&] {
           WGPUBuffer o = buffer(g, n * 4, kStorage);
           submit(g, passes(o));
           wgpuBufferRelease(o);
         }));
  wgpuBufferRelease(out);
  for (auto& b : bindings) wgpuBufferRelease(b.buffer);
}

// The library's plan: partial passes of one value per workgroup while more than
// 256² values remain, then one workgroup over the rest.
void sum(const Gpu& g, WGPUComputePipeline partial, WGPUComputePipeline final_pass, std::uint64_t n) {
  WGPUBuffer input = filled(g, n, 1.0f);
  std::vector<WGPUBuffer> outputs;
  // Builds the chain of passes, each reading the previous output. For n = 1000000 the first pass
  // runs 3907 groups and leaves 3907 values; that is at most 65536, so one final workgroup reduces
  // them to 1. For n = 10000 the final pass alone is enough. Exactly 65536 values also go straight
  // to the final pass.
  auto plan = [&](bool fresh) {
    std::vector<Pass> passes;
    Binding in{input, n * 4};
    std::uint64_t m = n;
    std::size_t k = 0;
    while (m > 1) {
      const bool multi = m > std::uint64_t{kWidth} * kWidth;
      const std::uint64_t next = multi ? groups_of(m, kWidth) : 1;
      // A fresh plan appends new buffers for intermediate results as well as for the final one. A
      // plan that is not fresh creates a buffer only where slot k does not exist yet.
      if (fresh || k >= outputs.size()) outputs.push_back(buffer(g, next * 4, kStorage));
      WGPUBuffer out = fresh ? outputs.back() : outputs[k];
      passes.push_back({multi ? partial : final_pass, {in, {out, next * 4}}, multi ? groups_of(m, kWidth) : 1, 1});
      in = {out, next * 4};
      m = next;
      ++k;
    }
    return passes;
  };
  const auto fixed = plan(false);
  // The first kept entries belong to the fixed plan. Everything after them was made by a fresh
  // plan and is released after its submit, so the list returns to this length after each call.
  const std::size_t kept = outputs.size();
  report("sum", n, "floor", per_call(g, [&] { submit(g, fixed); }));
  report("sum", n, "new-output", per_call(g, [&] {
           submit(g, plan(true));
           while (outputs.size() > kept) {
             wgpuBufferRelease(outputs.back());
             outputs.pop_back();
           }
         }));
  for (WGPUBuffer b : outputs) wgpuBufferRelease(b);
  wgpuBufferRelease(input);
}

// The 32-byte layout uniform of the product kernels: shape, strides, offset.
struct MatrixLayout {
  std::uint32_t shape[2];
  std::int32_t strides[2];
  std::uint32_t offset;
  // Fills the 20 bytes above up to 32, the size bound for each uniform in matmul.
  std::uint32_t pad[3];
};

void matmul(const Gpu& g, WGPUComputePipeline p, std::uint64_t n) {
  const std::uint64_t count = n * n;
  WGPUBuffer a = filled(g, count, 0.5f), b = filled(g, count, 0.25f), out = buffer(g, count * 4, kStorage);
  // Strides count elements: n to the next row and 1 to the next column, a dense row-major matrix.
  // One layout serves all three matrices because they are all n × n.
  const MatrixLayout layout{{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)},
                            {static_cast<std::int32_t>(n), 1}, 0, {0, 0, 0}};
  WGPUBuffer uniforms[3];
  for (auto& u : uniforms) {
    u = buffer(g, sizeof layout, kUniform);
    wgpuQueueWriteBuffer(g.queue, u, 0, &layout, sizeof layout);
  }
  // The dispatch is a square grid of tiles over the output, rounded up in both directions when n
  // is not a multiple of the tile size.
  const std::uint32_t tiles = groups_of(n, app::kMatmulTile);
  auto passes = [&](WGPUBuffer o) {
    // The order fixes the binding numbers: the two inputs are 0 and 1, the output 2, and the
    // layouts 3 to 5.
    return std::vector<Pass>{{p,
                              {{a, count * 4}, {b, count * 4}, {o, count * 4}, {uniforms[0], 32}, {uniforms[1], 32},
                               {uniforms[2], 32}},
                              tiles,
                              tiles}};
  };
  const auto fixed = passes(out);
  report("matmul", n, "floor", per_call(g, [&] { submit(g, fixed); }));
  report("matmul", n, "new-output", per_call(g, [&] {
           WGPUBuffer o = buffer(g, count * 4, kStorage);
           submit(g, passes(o));
           wgpuBufferRelease(o);
         }));
  for (WGPUBuffer buf : {a, b, out, uniforms[0], uniforms[1], uniforms[2]}) wgpuBufferRelease(buf);
}

}  // namespace

// Without arguments every case runs; with `<op> <size>` only that one (the Python
// side alternates single cases with its own measurements).
int main(int argc, char** argv) {
  const std::string only_op = argc == 3 ? argv[1] : "";
  // Text that is not a number parses as 0, which matches no size below, so nothing is measured.
  // The size must equal one of the listed ones: "add 10000" runs a single case, in both variants.
  const std::uint64_t only_size = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 0;
  auto wanted = [&](std::string_view op, std::uint64_t n) {
    return only_op.empty() || (op == only_op && n == only_size);
  };
  const Gpu g = acquire();
  // All five pipelines are built before the first measurement, even when one case is selected, so
  // shader compilation stays out of the timings.
  const WGPUComputePipeline add = pipeline(g, kernels::binary_wgsl(app::BinaryOperator::Add, kWidth));
  const WGPUComputePipeline exp = pipeline(g, kernels::unary_wgsl(kernels::UnaryFunction::Exp, kWidth));
  const WGPUComputePipeline partial = pipeline(g, kernels::reduction_wgsl(kernels::ReduceOp::Sum, kWidth));
  const WGPUComputePipeline final_pass = pipeline(g, kernels::reduction_final_wgsl(kernels::ReduceOp::Sum, kWidth));
  const WGPUComputePipeline mm = pipeline(g, app::matmul_wgsl());
  for (std::uint64_t n : {16ull, 10000ull, 1000000ull}) {
    if (wanted("add", n)) elementwise(g, "add", add, n, 2);
    if (wanted("exp", n)) elementwise(g, "exp", exp, n, 1);
    if (wanted("sum", n)) sum(g, partial, final_pass, n);
  }
  for (std::uint64_t n : {64ull, 128ull, 256ull, 512ull, 1024ull})
    if (wanted("matmul", n)) matmul(g, mm, n);
  for (WGPUComputePipeline p : {add, exp, partial, final_pass, mm}) wgpuComputePipelineRelease(p);
  wgpuQueueRelease(g.queue);
  wgpuDeviceRelease(g.device);
  wgpuInstanceRelease(g.instance);
  return 0;
}
