/*
 * Turns a backend choice into a ready device context. The environment setting is parsed into a bit
 * set, an instance is created for those backends, a hardware adapter and then a fallback adapter
 * is tried, and the adapter found is asked for a device, around which the caches and pools are
 * built. The asynchronous requests write their answers into records on the requesting function's
 * stack, so each request has to be finished before that function returns. Instance and adapter are
 * only needed on the way; the context keeps the device and queue.
 */
#include "dravent_wgpu/infrastructure/device.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_wgpu/infrastructure/capture.hpp"
#include "platform/env.hpp"

namespace dravent_wgpu::infrastructure {

using namespace dravent_core::domain;

namespace {

// Several spellings may share one bit. Names are stored in lower case because the parser lowers
// its input before comparing.
struct BackendName {
  std::string_view name;
  WGPUInstanceBackend bit;
};

constexpr BackendName kBackendNames[] = {
    {"vulkan", WGPUInstanceBackend_Vulkan}, {"vk", WGPUInstanceBackend_Vulkan},
    {"gl", WGPUInstanceBackend_GL},         {"gles", WGPUInstanceBackend_GL},
    {"opengl", WGPUInstanceBackend_GL},     {"metal", WGPUInstanceBackend_Metal},
    {"mtl", WGPUInstanceBackend_Metal},     {"dx12", WGPUInstanceBackend_DX12},
    {"d3d12", WGPUInstanceBackend_DX12},    {"webgpu", WGPUInstanceBackend_BrowserWebGPU},
};

// The casts matter: std::isspace is undefined for negative values, which a plain char can hold for
// non-ASCII bytes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `done` is separate from `adapter` because a refused request also ends, with a null adapter and
// the reason in `message`.
struct AdapterRequest {
  bool done = false;
  WGPUAdapter adapter = nullptr;
  std::string message;
};

struct DeviceRequest {
  bool done = false;
  WGPUDevice device = nullptr;
  std::string message;
};

// Adapter and device requests complete inside the request call on wgpu-native; the
// event processing loop only covers an implementation that defers them.
template <typename Request>
void await_request(WGPUInstance instance, const Request& r) {
  while (!r.done) wgpuInstanceProcessEvents(instance);
}

// The returned adapter is a raw handle that the caller must take ownership of; null means none was
// found, with the reason in `message`.
AdapterRequest request_adapter(WGPUInstance instance, bool fallback) {
  AdapterRequest r;
  WGPURequestAdapterOptions opts = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
  opts.featureLevel = WGPUFeatureLevel_Core;
  opts.powerPreference = fallback ? WGPUPowerPreference_LowPower : WGPUPowerPreference_HighPerformance;
  opts.forceFallbackAdapter = fallback ? 1u : 0u;
  opts.backendType = WGPUBackendType_Undefined;
  opts.compatibleSurface = nullptr;
  WGPURequestAdapterCallbackInfo cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
  cb.mode = WGPUCallbackMode_AllowSpontaneous;
  cb.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* u1, void*) {
    auto* req = static_cast<AdapterRequest*>(u1);
    // This runs in frames of the C library, so an exception from copying the message must not
    // leave the callback.
    try {
      if (status == WGPURequestAdapterStatus_Success && adapter) {
        req->adapter = adapter;
      } else {
        if (adapter) wgpuAdapterRelease(adapter);
        req->message = from_view(message);
      }
    } catch (...) {
    }
    // Set last and outside the try block, so the wait ends even when the message could not be
    // copied.
    req->done = true;
  };
  // The callback writes through this pointer, so `r` must stay alive until `done` is set;
  // await_request below guarantees that.
  cb.userdata1 = &r;
  wgpuInstanceRequestAdapter(instance, &opts, cb);
  await_request(instance, r);
  return r;
}

}  // namespace

// "VK, gl, foo" gives Vulkan | GL. A lone "," is not blank: it yields two empty names that match
// nothing, so the result is an empty set rather than nullopt.
std::optional<WGPUInstanceBackend> parse_backend_setting(std::string_view setting) {
  // Exported but blank is an easy shell mistake; it means what an unset variable means.
  if (trim(setting).empty()) return std::nullopt;
  WGPUInstanceBackend set = 0;
  while (true) {
    const auto comma = setting.find(',');
    // Without a comma `comma` is npos, and substr then takes the whole remainder as the last name.
    std::string name(trim(setting.substr(0, comma)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& b : kBackendNames)
      if (b.name == name) set |= b.bit;
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return set;
}

std::optional<WGPUInstanceBackend> backend_setting_from_env() {
  auto value = platform::env_var("WGPU_BACKEND");
  if (!value) return std::nullopt;
  return parse_backend_setting(*value);
}

// Names come out in table order, whatever order the setting used. Bits outside the table are not
// shown, so a set made only of such bits also prints as empty.
std::string backend_set_debug(WGPUInstanceBackend set) {
  static constexpr std::pair<WGPUInstanceBackend, std::string_view> kNames[] = {
      {WGPUInstanceBackend_Vulkan, "VULKAN"},
      {WGPUInstanceBackend_GL, "GL"},
      {WGPUInstanceBackend_Metal, "METAL"},
      {WGPUInstanceBackend_DX12, "DX12"},
      {WGPUInstanceBackend_BrowserWebGPU, "BROWSER_WEBGPU"},
  };
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if ((set & bit) == 0) continue;
    if (!names.empty()) names += " | ";
    names += name;
  }
  return fmt::format("Backends({})", names.empty() ? "empty" : names);
}

AccelResult<WebgpuDeviceContext> acquire_adapter(std::string_view label, std::span<const WGPUFeatureName> features,
                                                 const WGPULimits& limits) {
  // Vulkan replaces only a missing setting. A setting with no known name arrives as 0 and is
  // passed on as such.
  return acquire_adapter_on(backend_setting_from_env().value_or(WGPUInstanceBackend_Vulkan), label, features,
                            limits);
}

AccelResult<WebgpuDeviceContext> acquire_adapter_on(WGPUInstanceBackend backends, std::string_view label,
                                                    std::span<const WGPUFeatureName> features,
                                                    const WGPULimits& limits) {
  const std::string set_text = backend_set_debug(backends);
  std::vector<std::string> attempts;
  struct Attempt {
    std::string_view name;
    bool fallback;
  };
  static constexpr Attempt kAttempts[] = {{"hardware", false}, {"fallback", true}};

  // wgpu-native reads an empty backend set as "all backends"; a setting that names
  // no known backend must find no adapter instead.
  if (backends == 0) {
    for (const auto& a : kAttempts)
      attempts.push_back(fmt::format("{}/{}: no adapter ({})", set_text, a.name, "no backend selected"));
    return fail(AdapterUnavailable{fmt::format("no GPU adapter could be acquired for {}; attempts: [{}]", label,
                                               fmt::join(attempts, "; "))});
  }

  // The extras are chained to the descriptor by pointer, and `sType` tells the library how to read
  // them, so both structs must live through wgpuCreateInstance.
  WGPUInstanceExtras extras{};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  extras.backends = backends;
  // The implementation's defaults, overridden by its own environment settings.
  extras.flags = WGPUInstanceFlag_Default | WGPUInstanceFlag_WithEnv;
  extras.dxcPath = WGPUStringView{nullptr, WGPU_STRLEN};
  WGPUInstanceDescriptor idesc = WGPU_INSTANCE_DESCRIPTOR_INIT;
  idesc.nextInChain = &extras.chain;
  OwnedInstance instance(wgpuCreateInstance(&idesc));
  if (!instance) {
    return fail(AdapterUnavailable{fmt::format("no GPU adapter could be acquired for {}; attempts: [{}]", label,
                                               "WebGPU instance creation failed")});
  }

  // Declared after the instance so that it is destroyed first.
  OwnedAdapter adapter;
  // The fallback is tried only when no hardware adapter was found. A hardware adapter whose device
  // request later fails does not lead back here.
  for (const auto& a : kAttempts) {
    AdapterRequest r = request_adapter(instance.get(), a.fallback);
    if (r.adapter) {
      adapter = OwnedAdapter(r.adapter);
      break;
    }
    // Failed attempts are collected so that the final error can list the reason for each.
    attempts.push_back(fmt::format("{}/{}: no adapter ({})", set_text, a.name, r.message));
  }
  if (!adapter) {
    return fail(AdapterUnavailable{fmt::format("no GPU adapter could be acquired for {}; attempts: [{}]", label,
                                               fmt::join(attempts, "; "))});
  }
  // The adapter and the instance are released when this returns, whatever the outcome.
  return create_device_context(label, features, adapter.get(), limits);
}

AccelResult<WebgpuDeviceContext> create_device_context(std::string_view label,
                                                       std::span<const WGPUFeatureName> features,
                                                       WGPUAdapter adapter, const WGPULimits& limits) {
  WGPUAdapterInfo info = WGPU_ADAPTER_INFO_INIT;
  WGPUBackendType backend = WGPUBackendType_Undefined;
  // On failure the backend stays Undefined and device creation goes on. The type is copied out
  // before the info's members are freed.
  if (wgpuAdapterGetInfo(adapter, &info) == WGPUStatus_Success) {
    backend = info.backendType;
    wgpuAdapterInfoFreeMembers(info);
  }

  // Any buffer the device can create must also be bindable as storage.
  WGPULimits required = limits;
  // The copy drops any extension chain of the caller's limits, so only the plain fields are
  // requested.
  required.nextInChain = nullptr;
  WGPULimits supported = WGPU_LIMITS_INIT;
  // With a maxBufferSize of 256 MiB requested and 1 GiB of binding supported, the binding limit
  // becomes 256 MiB. With 128 MiB supported and no binding limit given, both limits become 128
  // MiB. An undefined maxBufferSize leaves the limits as requested.
  if (wgpuAdapterGetLimits(adapter, &supported) == WGPUStatus_Success &&
      required.maxBufferSize != WGPU_LIMIT_U64_UNDEFINED) {
    if (supported.maxStorageBufferBindingSize >= required.maxBufferSize) {
      required.maxStorageBufferBindingSize = required.maxBufferSize;
    } else {
      // The undefined marker is the largest u64, so the size comparison alone would never replace
      // it.
      if (required.maxStorageBufferBindingSize == WGPU_LIMIT_U64_UNDEFINED ||
          supported.maxStorageBufferBindingSize > required.maxStorageBufferBindingSize)
        required.maxStorageBufferBindingSize = supported.maxStorageBufferBindingSize;
      required.maxBufferSize = std::min(required.maxBufferSize, required.maxStorageBufferBindingSize);
    }
  }

  const std::string label_text(label);
  WGPUDeviceDescriptor desc = WGPU_DEVICE_DESCRIPTOR_INIT;
  desc.label = label_view(label_text);
  desc.requiredFeatureCount = features.size();
  desc.requiredFeatures = features.empty() ? nullptr : features.data();
  // The descriptor points at `required`, which therefore has to outlive the request call.
  desc.requiredLimits = &required;
  desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
  desc.deviceLostCallbackInfo.callback = on_device_lost;
  desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;

  DeviceRequest r;
  WGPURequestDeviceCallbackInfo cb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
  cb.mode = WGPUCallbackMode_AllowSpontaneous;
  cb.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* u1, void*) {
    auto* req = static_cast<DeviceRequest*>(u1);
    try {
      if (status == WGPURequestDeviceStatus_Success && device) {
        req->device = device;
      } else {
        if (device) wgpuDeviceRelease(device);
        req->message = from_view(message);
      }
    } catch (...) {
    }
    // As with adapters, set even if copying the message threw, so the check after the request sees
    // that an answer came.
    req->done = true;
  };
  cb.userdata1 = &r;
  wgpuAdapterRequestDevice(adapter, &desc, cb);
  // wgpu-native answers a device request inside the request call.
  if (!r.done) base::stop("invariant: the device request completes inside wgpuAdapterRequestDevice");
  if (!r.device) return fail(DeviceCreation{r.message});

  auto device = std::make_shared<const DeviceObject>(r.device, backend);
  auto queue = std::make_shared<const QueueObject>(wgpuDeviceGetQueue(r.device));

  WebgpuDeviceContext ctx;
  ctx.device = std::move(device);
  ctx.queue = std::move(queue);
  // A new cache for each context doubles as its identity: same_device compares this pointer, so
  // buffers are not shared between two contexts created separately, even on one adapter.
  ctx.pipeline_cache = quelt_sync::concurrent_map_new<PipelineKey, SharedPipeline>(16);
  ctx.staging_pool = quelt_sync::resource_pool_new<PooledEntry>(kStagingPoolEntries, kStagingPoolBytes);
  // Constructing the stats starts the epoch that staging_now_ms measures from.
  ctx.staging_stats = std::make_shared<StagingStats>();
  ctx.uniform_pool = quelt_sync::resource_pool_new<PooledEntry>(kUniformPoolEntries, kUniformPoolBytes);
  ctx.map_slots = std::make_shared<MapSlotTable>();
  return ctx;
}

WGPULimits device_limits(const WebgpuDeviceContext& ctx) {
  WGPULimits limits = WGPU_LIMITS_INIT;
  wgpuDeviceGetLimits(ctx.device->raw, &limits);
  return limits;
}

// An elapsed 2.3457 s splits into 2 s and 345,700,000 ns, giving 2000 + 345 = 2345. Partial
// milliseconds are cut off, not rounded.
std::uint64_t staging_now_ms(const StagingStats& stats) {
  const auto elapsed = std::chrono::steady_clock::now() - stats.epoch;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace dravent_wgpu::infrastructure
