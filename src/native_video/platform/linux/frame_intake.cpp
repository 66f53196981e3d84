// Placeholder until the frame intake lands: every frame goes back to the helper at once.
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

void run_gtk_surface_job(commands::GtkSurfaceJob job) {
  if (job.release) (void)job.command_sender.send(helper_process::session_message::ReleaseFrame{*job.release});
}
void run_dmabuf_import_job(commands::DmabufImportJob job) {
  (void)send_reply(job.reply, Status::failure(std::string(commands::NOT_ATTACHED)));
}
void reveal_after_first_dmabuf_frame(const AppHandle&, std::uint64_t) {}
void connect_cairo_drawing(GtkWidget*, const std::shared_ptr<NativePresentation>&) {}

}  // namespace quillmarsh::native_video::platform::linux
