// The presentation slot the program registers with the window shell: the display-free interface of the
// commands and the runtime (commands/presentation.h, commands/runtime_labels.h) carried out by the GTK window
// of this folder. Every call but presentation_attached runs on the main thread.
#pragma once

#include "native_video/commands/presentation.h"
#include "native_video/commands/runtime_labels.h"
#include "shell/shell.h"

namespace quillmarsh::native_video::platform::linux {

class GtkPresentationSlot final : public commands::PresentationSlot, public commands::RuntimeLabels {
 public:
  void attach(const commands::AppHandle& app, std::shared_ptr<shell::Window> web_view, ReplySender reply) override;
  Status set_presentation_visible(bool visible) override;
  Status apply_viewport(const commands::NativeViewportRequest& request) override;
  void apply_display_mode(commands::NativeDisplayMode mode) override;
  void surface_job(commands::GtkSurfaceJob job) override;
  void dmabuf_import_job(commands::DmabufImportJob job) override;
  void first_dmabuf_frame_job(commands::FirstDmabufFrameJob job) override;
  void refresh_hud_playback(const commands::AppHandle& app, helper_process::event::PlaybackState playback) override;
  void refresh_interpolation_control(std::vector<std::string> engines,
                                     std::optional<std::string> svp_status) override;
  void refresh_track_selectors(const commands::AppHandle& app, helper_process::event::TrackList tracks) override;
  void add_subtitle_track_choice(const commands::AppHandle& app,
                                 helper_process::event::SubtitleTrackAdded added) override;
  void show_subtitle_lines(const commands::AppHandle& app, helper_process::event::SubtitleText text) override;
  void show_status_text(std::string message) override;
  void apply_whisper_status(std::uint64_t generation, std::string status) override;
  bool presentation_attached() const override;

  // RuntimeLabels
  void show_diagnostics(const commands::AppHandle& app, commands::DiagnosticsOverlay overlay) override;
  void show_error_text(std::string message) override;
};

// Registers the GTK slot as the shell's presentation (in the setup, before any command runs).
void register_gtk_presentation(shell::Shell& shell);

}  // namespace quillmarsh::native_video::platform::linux
