#include "util/log.hpp"

#include <gtest/gtest.h>

namespace torvane::log {
namespace {

// The first install names the process's one logger; nothing renames it later. (The add-on's
// default target is checked from JavaScript, where the add-on installs it.)
TEST(Log, TheFirstInstallChoosesTheTargetForTheWholeProcess) {
  install("torvane::unit-test");
  EXPECT_EQ(get().name(), "torvane::unit-test");
  install();
  install("torvane::another");
  EXPECT_EQ(get().name(), "torvane::unit-test");
  EXPECT_EQ(spdlog::get("torvane::unit-test").get(), &get());
  EXPECT_STREQ(kTarget, "torvane::napi_bindings");
}

}  // namespace
}  // namespace torvane::log
