// The page's video element in the web view's coordinates, as the page sent
// it (the presentation clamps it when it places itself).
#pragma once

#include <cstdint>

namespace quillmarsh::native_video::commands {

struct NativeViewportRequest {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool visible = false;

  bool operator==(const NativeViewportRequest&) const = default;
};

}  // namespace quillmarsh::native_video::commands
