#include "native_video/commands/presentation.h"

namespace quillmarsh::native_video::commands {

void EmptyPresentationSlot::attach(const AppHandle&, std::shared_ptr<shell::Window>, ReplySender reply) {
  // Nothing can be built over the web view yet.
  (void)send_reply(reply, Status::failure(std::string(NOT_ATTACHED)));
}

Status EmptyPresentationSlot::set_presentation_visible(bool) { return Status::failure(std::string(NOT_ATTACHED)); }

Status EmptyPresentationSlot::apply_viewport(const NativeViewportRequest&) {
  return Status::failure(std::string(NOT_ATTACHED));
}

void EmptyPresentationSlot::apply_display_mode(NativeDisplayMode mode) { last_display_mode_.store(mode); }

// Without a presentation every job is dropped with what it holds (a frame's
// descriptors close; an import's reply sender goes, which its waiter sees).
void EmptyPresentationSlot::surface_job(GtkSurfaceJob) {}
void EmptyPresentationSlot::dmabuf_import_job(DmabufImportJob) {}
void EmptyPresentationSlot::first_dmabuf_frame_job(FirstDmabufFrameJob) {}
void EmptyPresentationSlot::refresh_hud_playback(const AppHandle&, helper_process::event::PlaybackState) {}
void EmptyPresentationSlot::refresh_interpolation_control(std::vector<std::string>, std::optional<std::string>) {}
void EmptyPresentationSlot::refresh_track_selectors(const AppHandle&, helper_process::event::TrackList) {}
void EmptyPresentationSlot::add_subtitle_track_choice(const AppHandle&, helper_process::event::SubtitleTrackAdded) {}
void EmptyPresentationSlot::show_subtitle_lines(const AppHandle&, helper_process::event::SubtitleText) {}
void EmptyPresentationSlot::show_status_text(std::string) {}

std::shared_ptr<PresentationSlot> presentation_slot(const AppHandle& app) {
  if (app.shell)
    if (auto registered = app.shell->state().get<PresentationSlot>()) return registered;
  static const auto empty = std::make_shared<EmptyPresentationSlot>();
  return empty;
}

}  // namespace quillmarsh::native_video::commands
