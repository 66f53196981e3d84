// How the player's "CC+" button starts the Whisper subtitle job: the program registers a starter with the
// window shell (managed state of this type) that spawns the job on its async runtime with the program's
// state; the button hands it the media of the current generation. Without one registered the button
// reports the job as failed to start.
#pragma once

#include <functional>

#include "native_video/commands/state.h"

namespace quillmarsh::native_video::commands {

struct HudWhisperStarter {
  // Returns at once; the job reports back through the presentation's apply_whisper_status.
  std::function<void(const MediaForGeneration& media)> start;
};

}  // namespace quillmarsh::native_video::commands
