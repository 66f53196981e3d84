#include "services/video_preview.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using services::video_preview::parse_probe_output;

TEST(MediaTools, ProbeOutputNeedsWidthHeightAndATextDuration) {
  auto good = parse_probe_output(R"({"streams":[{"width":1920,"height":1080}],"format":{"duration":"12.500000"}})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->width, 1920u);
  EXPECT_EQ(good->height, 1080u);
  EXPECT_DOUBLE_EQ(good->duration, 12.5);

  const char* refused[] = {
      R"({"streams":[],"format":{"duration":"3.0"}})",                                  // audio only
      R"({"streams":[{"width":1920,"height":1080}],"format":{}})",                       // no duration
      R"({"streams":[{"width":1920,"height":1080}],"format":{"duration":3.0}})",         // duration not text
      R"({"streams":[{"width":1920.0,"height":1080}],"format":{"duration":"3"}})",       // float width
      R"({"streams":[{"width":1920,"height":1080}],"format":{"duration":"3 s"}})",       // not a number
      R"({"streams":[{"width":1920}],"format":{"duration":"3"}})",                       // no height
      R"([1,2])",
      "not json",
      R"({"streams":[{"width":1,"height":1}],"format":{"duration":"1"}} trailing)",
  };
  for (const char* output : refused) EXPECT_FALSE(parse_probe_output(output)) << output;
  EXPECT_TRUE(parse_probe_output("{\"streams\":[{\"width\":2,\"height\":2}],\"format\":{\"duration\":\"1\"}}\n  "));
}

TEST(MediaTools, ToolsAreFoundUnderTheResourceDirectoryFirst) {
  test::TempDir dir;
  // Before a resource directory is set, or when it holds nothing, the bare
  // name is looked up in PATH later.
  EXPECT_EQ(services::video_preview::resolve_tool_path("quillmarsh-test-tool"), "quillmarsh-test-tool");
  services::video_preview::set_tool_directory(dir.path());
  services::video_preview::set_tool_directory(dir / "ignored");  // the first value wins
  EXPECT_EQ(services::video_preview::tool_directory(), dir.path());

  std::filesystem::create_directories(dir / "quillmarsh-test-tool");  // a directory is not a tool
  EXPECT_EQ(services::video_preview::resolve_tool_path("quillmarsh-test-tool"), "quillmarsh-test-tool");
  test::write_file(dir / "quillmarsh-other-tool", "");
  EXPECT_EQ(services::video_preview::resolve_tool_path("quillmarsh-other-tool"), dir / "quillmarsh-other-tool");
  std::filesystem::create_directories(dir / "bin");
  test::write_file(dir / "bin" / "quillmarsh-other-tool", "");
  EXPECT_EQ(services::video_preview::resolve_tool_path("quillmarsh-other-tool"), dir / "bin" / "quillmarsh-other-tool");
}
