// The program's side of the native player's Whisper job: the narrow
// interface the job sees (routes/settings/whisper.h), filled from the window
// shell and the registered native video state, and the start of one job on
// the program's async runtime.
//
// The player's on-screen "CC+" button starts a job with the media playing
// at the moment of its press (through the HudWhisperStarter the setup
// registers); every status the job reports refreshes the button.
#pragma once

#include "routes/settings/whisper.h"
#include "shell/shell.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <future>
#include <memory>

namespace quillmarsh::lib {

// The port over `shell` and the NativeVideoState registered with it (a
// missing one is a programming error, thrown as std::logic_error). The shell
// must outlive every job that holds the port.
std::shared_ptr<routes::settings::NativeWhisperPort> native_whisper_port(shell::Shell& shell);

// Spawns the job for `media` on `runtime` and returns at once. The future
// is ready when the job has ended; a job that fails with an exception logs
// it there and ends. Callers may drop the future.
std::future<void> start_native_whisper_job(boost::asio::any_io_executor runtime,
                                           std::shared_ptr<routes::settings::NativeWhisperPort> port,
                                           std::shared_ptr<app::AppState> state,
                                           routes::settings::NativeWhisperMedia media,
                                           std::chrono::milliseconds pass_interval = std::chrono::seconds(1));

}  // namespace quillmarsh::lib
