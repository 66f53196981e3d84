// A presentation the test drives, in place of the window over the video
// area: the attach and each DMA-BUF import answer success, an error, or
// never (the reply sender is kept until release_kept); shared-memory frames
// are released at once; presentation_attached is the test's to set. Every
// call is recorded in order ("attach", "visible false", "viewport 1,2,3,4,1",
// "display_mode fill", "surface 3", "import 3", "first_dmabuf 3",
// "hud_playback 3", "interpolation", "tracks 3", "subtitle_track 3",
// "subtitle_lines 3", "status <text>").
#pragma once

#include "native_video/commands/presentation.h"
#include "shell/shell.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmarsh::test {

class PresentationStandIn : public native_video::commands::PresentationSlot {
 public:
  enum class Answer { Succeed, Fail, Never };

  // Registers `standin` as the shell's presentation slot.
  static void install(shell::Shell& shell, const std::shared_ptr<PresentationStandIn>& standin);

  void answer_attach(Answer answer, std::string error = {});
  void answer_imports(Answer answer, std::string error = {});
  void set_attached(bool attached);
  // Drops the reply senders kept by Answer::Never.
  void release_kept();

  std::vector<std::string> calls() const;
  // Waits until `call` was recorded at least `count` times.
  bool wait_for_call(const std::string& call, std::size_t count = 1,
                     std::chrono::milliseconds within = std::chrono::seconds(10)) const;
  std::vector<native_video::commands::DmabufImportJob> take_imports();

  // PresentationSlot
  void attach(const native_video::commands::AppHandle& app, std::shared_ptr<shell::Window> web_view,
              native_video::ReplySender reply) override;
  native_video::Status set_presentation_visible(bool visible) override;
  native_video::Status apply_viewport(const native_video::commands::NativeViewportRequest& request) override;
  void apply_display_mode(native_video::commands::NativeDisplayMode mode) override;
  void surface_job(native_video::commands::GtkSurfaceJob job) override;
  void dmabuf_import_job(native_video::commands::DmabufImportJob job) override;
  void first_dmabuf_frame_job(native_video::commands::FirstDmabufFrameJob job) override;
  void refresh_hud_playback(const native_video::commands::AppHandle& app,
                            native_video::helper_process::event::PlaybackState playback) override;
  void refresh_interpolation_control(std::vector<std::string> engines,
                                     std::optional<std::string> svp_status) override;
  void refresh_track_selectors(const native_video::commands::AppHandle& app,
                               native_video::helper_process::event::TrackList tracks) override;
  void add_subtitle_track_choice(const native_video::commands::AppHandle& app,
                                 native_video::helper_process::event::SubtitleTrackAdded added) override;
  void show_subtitle_lines(const native_video::commands::AppHandle& app,
                           native_video::helper_process::event::SubtitleText text) override;
  void show_status_text(std::string message) override;
  bool presentation_attached() const override;

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  Answer attach_answer_ = Answer::Succeed;
  std::string attach_error_;
  Answer import_answer_ = Answer::Succeed;
  std::string import_error_;
  bool attached_ = false;
  std::vector<native_video::ReplySender> kept_;
  std::vector<native_video::commands::DmabufImportJob> imports_;
};

}  // namespace quillmarsh::test
