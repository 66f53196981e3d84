// The native-video state registered with the window shell at start-up; the
// record itself lives with the native player's commands.
#pragma once

#include "native_video/commands/state.h"

namespace quillmarsh::native_video {

using commands::NativeVideoState;

}  // namespace quillmarsh::native_video
