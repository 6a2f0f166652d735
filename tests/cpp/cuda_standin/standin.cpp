/*
 * Gives each test a loaded driver and its own context, and turns source into a kernel by compiling
 * to PTX, loading the module and looking up the name.
 */
#include "standin.hpp"

namespace standin_test {

void StandinTest::SetUp() {
  std::string error;
  d = cuda_standin::load_driver(DRAVENT_CUDA_STANDIN_LIBRARY, &error);
  ASSERT_NE(d, nullptr) << error;
  ASSERT_EQ(d->configure("quiet"), 0);
  d->clear_launches();
  ASSERT_EQ(d->ctx_create(&ctx, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_SUCCESS);
}

void StandinTest::TearDown() {
  // A failed load ends SetUp with d still null, yet gtest runs TearDown all the same.
  if (!d) return;
  d->configure("quiet");
  for (CUmodule m : modules_) d->unload(m);
  if (ctx) {
    EXPECT_EQ(d->ctx_destroy(ctx), CUDA_SUCCESS);
  }
  d->ctx_set(nullptr);
}

CUdeviceptr StandinTest::alloc(std::size_t bytes) {
  CUdeviceptr p = 0;
  EXPECT_EQ(d->alloc(&p, bytes), CUDA_SUCCESS);
  return p;
}

CUdeviceptr StandinTest::upload(const void* data, std::size_t bytes) {
  CUdeviceptr p = alloc(bytes);
  EXPECT_EQ(d->htod(p, data, bytes), CUDA_SUCCESS);
  return p;
}

CUfunction StandinTest::kernel(const std::string& source, const char* name, CUmodule* module_out) {
  std::string log;
  const std::string ptx = compile(source, &log);
  EXPECT_FALSE(ptx.empty()) << log;
  // EXPECT_FALSE only records the failure, so this return keeps empty PTX from reaching load.
  if (ptx.empty()) return nullptr;
  CUmodule m = nullptr;
  const CUresult r = d->load(&m, ptx.c_str());
  EXPECT_EQ(r, CUDA_SUCCESS) << d->last_error();
  if (r != CUDA_SUCCESS) return nullptr;
  // A module handed out here is left to the caller; TearDown unloads only those in modules_.
  if (module_out) *module_out = m;
  else modules_.push_back(m);
  CUfunction f = nullptr;
  EXPECT_EQ(d->get_function(&f, m, name), CUDA_SUCCESS);
  return f;
}

}  // namespace standin_test
