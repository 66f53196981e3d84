/*
 * Carries calls made through the commands' presentation interfaces over to the free functions of
 * this folder, which act on the GTK window. The slot class declares no fields: the window's record
 * lives behind those functions, so an attach has to succeed before there is a window to act on.
 * Attaching also answers its caller through a reply sender, and a missing web view becomes a
 * failure reply there. Registration puts one shared slot into the shell's state under the
 * interface type.
 */
#include "native_video/platform/linux/slot.h"

#include <gtk/gtk.h>

#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

void GtkPresentationSlot::attach(const commands::AppHandle& app, std::shared_ptr<shell::Window> web_view,
                                 ReplySender reply) {
  // A null web view gives an empty handle, so both a missing window and a window without a widget
  // end in the NO_TOPLEVEL failure.
  auto widget = web_view ? web_view->web_view_widget() : shell::WidgetHandle{};
  auto result = widget.pointer ? attach_presentation(static_cast<GtkWidget*>(widget.pointer), app)
                               : Status::failure(std::string(NO_TOPLEVEL));
  (void)send_reply(reply, std::move(result));
  // Success and failure both pass here, so the reply is sent once and only then let go.
  drop_reply_sender(reply);
}

Status GtkPresentationSlot::set_presentation_visible(bool visible) {
  // The linux:: prefix is needed: inside the class the bare name finds this method first, and the
  // call would recurse without end.
  return linux::set_presentation_visible(visible);
}

Status GtkPresentationSlot::apply_viewport(const commands::NativeViewportRequest& request) {
  return linux::apply_viewport(request);
}

void GtkPresentationSlot::apply_display_mode(commands::NativeDisplayMode mode) { linux::apply_display_mode(mode); }

void GtkPresentationSlot::surface_job(commands::GtkSurfaceJob job) { run_gtk_surface_job(std::move(job)); }

void GtkPresentationSlot::dmabuf_import_job(commands::DmabufImportJob job) { run_dmabuf_import_job(std::move(job)); }

void GtkPresentationSlot::first_dmabuf_frame_job(commands::FirstDmabufFrameJob job) {
  reveal_after_first_dmabuf_frame(job.app, job.generation);
}

void GtkPresentationSlot::refresh_hud_playback(const commands::AppHandle& app,
                                               helper_process::event::PlaybackState playback) {
  linux::refresh_hud_playback(app, playback);
}

void GtkPresentationSlot::refresh_interpolation_control(std::vector<std::string> engines,
                                                        std::optional<std::string> svp_status) {
  linux::refresh_interpolation_control(engines, svp_status);
}

void GtkPresentationSlot::refresh_track_selectors(const commands::AppHandle& app,
                                                  helper_process::event::TrackList tracks) {
  linux::refresh_track_selectors(app, tracks);
}

void GtkPresentationSlot::add_subtitle_track_choice(const commands::AppHandle& app,
                                                    helper_process::event::SubtitleTrackAdded added) {
  linux::add_subtitle_track_choice(app, added);
}

void GtkPresentationSlot::show_subtitle_lines(const commands::AppHandle& app,
                                              helper_process::event::SubtitleText text) {
  linux::show_subtitle_lines(app, text);
}

void GtkPresentationSlot::show_status_text(std::string message) { linux::show_status_text(message); }

void GtkPresentationSlot::apply_whisper_status(std::uint64_t generation, std::string status) {
  // The free function takes these two in the opposite order.
  linux::apply_whisper_status(status, generation);
}

// Stays true while the window is merely hidden; it turns false when the toplevel is destroyed.
bool GtkPresentationSlot::presentation_attached() const { return linux::presentation_attached().load(); }

void GtkPresentationSlot::show_diagnostics(const commands::AppHandle& app, commands::DiagnosticsOverlay overlay) {
  update_diagnostics_label(app, overlay);
}

void GtkPresentationSlot::show_error_text(std::string message) { show_fatal_error_job(message); }

void register_gtk_presentation(shell::Shell& shell) {
  auto slot = std::make_shared<GtkPresentationSlot>();
  shell.state().manage<commands::PresentationSlot>(slot);
}

}  // namespace quillmarsh::native_video::platform::linux
