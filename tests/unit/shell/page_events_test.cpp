/*
 * Checks the script that hands an event to the page; its && guard skips the dispatch when the page
 * has no shell object.
 */
#include "shell/page_events.h"

#include <gtest/gtest.h>

using namespace quillmarsh::shell;

TEST(PageEvents, APayloadGoesToThePageAsItsJsonOrAsTheTextItWasWrittenIn) {
  EXPECT_EQ(page_events::dispatch_script("window-resized", Json{{"b", 1}, {"a", 2}}),
            R"(window.__QUILLMARSH_SHELL__ && window.__QUILLMARSH_SHELL__.dispatch("window-resized", {"a":2,"b":1}))");
  // A ready text keeps its keys in the order they were written.
  EXPECT_EQ(page_events::dispatch_script_text("native-video-snapshot", R"({"generation":3,"presentation":"x"})"),
            R"(window.__QUILLMARSH_SHELL__ && window.__QUILLMARSH_SHELL__.dispatch("native-video-snapshot", )"
            R"({"generation":3,"presentation":"x"}))");
  // The name is escaped into a string literal, while the payload is already JSON and goes in
  // unchanged.
  EXPECT_EQ(page_events::dispatch_script_text("e\"", "\"text\""),
            R"(window.__QUILLMARSH_SHELL__ && window.__QUILLMARSH_SHELL__.dispatch("e\"", "text"))");
}
