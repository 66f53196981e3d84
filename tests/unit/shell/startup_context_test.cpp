#include "shell/startup_context.h"

#include "shell/page_fixture.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

// The program links the generated page table; this test binary stands in
// with the fixture page.
const config::embedded_ui::Table& config::embedded_ui::table() { return test::test_page().table(); }

TEST(StartupContext, AssemblesTheConfigurationThePageTableAndTheIcon) {
  auto context = shell::build_startup_context();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->ui, &test::test_page().table());
  EXPECT_EQ(context->config.identifier, "com.quillmarsh.app");
  EXPECT_EQ(context->config.capability.commands.size(), 112u);
  ASSERT_EQ(context->config.windows.size(), 1u);
  EXPECT_EQ(context->config.windows.front().label, "main");
  EXPECT_EQ(context->default_window_icon.rgba.data(), config::default_window_icon().rgba.data());
}
