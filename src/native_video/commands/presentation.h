// The presentation: the window laid over the web view's video area that
// draws the helper's frames and the on-screen controls. The commands and the
// runtime reach it only through this display-free interface; every call but
// presentation_attached runs on the main (GTK) thread, handed over with
// AppHandle::post_main.
//
// The program registers no drawing presentation yet: its slot is the empty
// one, which answers as a presentation that was never built does (the
// viewport operations and the attach answer "native viewport is not
// attached", the display mode is remembered, every posted job is dropped).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_video/channel.h"
#include "native_video/commands/app_handle.h"
#include "native_video/commands/state.h"
#include "native_video/commands/viewport_request.h"
#include "native_video/helper_events.h"
#include "native_video/helper_session.h"
#include "native_video/outcome.h"
#include "native_video/reply_channel.h"
#include "native_video/surface_channel.h"
#include "shell/shell.h"
#include "util/unique_fd.h"

namespace quillmarsh::native_video::commands {

inline constexpr std::string_view NOT_ATTACHED = "native viewport is not attached";

// One surface packet of the current generation for the main thread (a
// shared-memory surface or frame, or a frame of no registered DMA-BUF
// surface). The presentation compares `expected_generation` with the state's
// current one again and releases every frame_ready it is handed (through
// `command_sender`) exactly once.
struct GtkSurfaceJob {
  std::uint64_t expected_generation = 0;
  std::optional<surface_channel::SurfaceFrameRelease> release;  // set for a frame_ready
  AppHandle app;
  Sender<helper_process::HelperSessionMessage> command_sender;
  helper_process::helper_output::Surface message;  // its descriptors belong to the job
};

// One DMA-BUF frame to import; the runtime waits on `reply` (success or an
// error text). The job owns duplicates of the surface's object descriptors,
// in object order, and closes them when it ends, so the runtime may clear
// its registry while the frame is still drawn.
struct DmabufImportJob {
  ReplySender reply;
  AppHandle app;
  surface_channel::SurfaceDescriptor descriptor;
  std::vector<util::UniqueFd> object_fds;
  std::uint64_t generation = 0;
};

// The first DMA-BUF frame of `generation` was imported.
struct FirstDmabufFrameJob {
  AppHandle app;
  std::uint64_t generation = 0;
};

class PresentationSlot {
 public:
  virtual ~PresentationSlot() = default;

  // Builds or attaches the presentation over `web_view`; answers on `reply`
  // (success or an error text). A slot that keeps the sender without
  // answering lets the caller's wait time out.
  virtual void attach(const AppHandle& app, std::shared_ptr<shell::Window> web_view, ReplySender reply) = 0;
  // Shows or hides the presentation.
  virtual Status set_presentation_visible(bool visible) = 0;
  // Places, sizes and shows or hides it (x and y at least 0, width and
  // height at least 1).
  virtual Status apply_viewport(const NativeViewportRequest& request) = 0;
  // Remembers the mode for the next presentation built and applies it to
  // the attached one.
  virtual void apply_display_mode(NativeDisplayMode mode) = 0;

  // Frames.
  virtual void surface_job(GtkSurfaceJob job) = 0;
  virtual void dmabuf_import_job(DmabufImportJob job) = 0;
  virtual void first_dmabuf_frame_job(FirstDmabufFrameJob job) = 0;

  // The on-screen controls; each job carries what its helper event carried
  // and acts only while its generation (when it has one) is current.
  virtual void refresh_hud_playback(const AppHandle& app, helper_process::event::PlaybackState playback) = 0;
  virtual void refresh_interpolation_control(std::vector<std::string> engines,
                                             std::optional<std::string> svp_status) = 0;
  virtual void refresh_track_selectors(const AppHandle& app, helper_process::event::TrackList tracks) = 0;
  virtual void add_subtitle_track_choice(const AppHandle& app, helper_process::event::SubtitleTrackAdded added) = 0;
  virtual void show_subtitle_lines(const AppHandle& app, helper_process::event::SubtitleText text) = 0;
  virtual void show_status_text(std::string message) = 0;
  // The Whisper job's status for `generation`, for the on-screen button (a
  // slot without controls ignores it).
  virtual void apply_whisper_status(std::uint64_t /*generation*/, std::string /*status*/) {}

  // Whether a presentation is attached now (any thread).
  virtual bool presentation_attached() const = 0;
};

// The slot while no presentation can be built.
class EmptyPresentationSlot final : public PresentationSlot {
 public:
  void attach(const AppHandle& app, std::shared_ptr<shell::Window> web_view, ReplySender reply) override;
  Status set_presentation_visible(bool visible) override;
  Status apply_viewport(const NativeViewportRequest& request) override;
  void apply_display_mode(NativeDisplayMode mode) override;
  void surface_job(GtkSurfaceJob job) override;
  void dmabuf_import_job(DmabufImportJob job) override;
  void first_dmabuf_frame_job(FirstDmabufFrameJob job) override;
  void refresh_hud_playback(const AppHandle& app, helper_process::event::PlaybackState playback) override;
  void refresh_interpolation_control(std::vector<std::string> engines,
                                     std::optional<std::string> svp_status) override;
  void refresh_track_selectors(const AppHandle& app, helper_process::event::TrackList tracks) override;
  void add_subtitle_track_choice(const AppHandle& app, helper_process::event::SubtitleTrackAdded added) override;
  void show_subtitle_lines(const AppHandle& app, helper_process::event::SubtitleText text) override;
  void show_status_text(std::string message) override;
  bool presentation_attached() const override { return false; }

  // The mode the next presentation would start with.
  NativeDisplayMode last_display_mode() const { return last_display_mode_.load(); }

 private:
  std::atomic<NativeDisplayMode> last_display_mode_{NativeDisplayMode::Fit};
};

// The slot registered with the shell (managed state of type
// PresentationSlot), or the process's empty slot when none is.
std::shared_ptr<PresentationSlot> presentation_slot(const AppHandle& app);

}  // namespace quillmarsh::native_video::commands
