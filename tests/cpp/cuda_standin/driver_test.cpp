#include <gtest/gtest.h>

#include "standin.hpp"

namespace standin_test {
namespace {

class DriverTest : public StandinTest {};

TEST_F(DriverTest, Placeholder) { EXPECT_NE(ctx, nullptr); }

}  // namespace
}  // namespace standin_test
