/*
 * Stands in for the real presentation without drawing anything: incoming calls are logged as short
 * strings, and the test chooses how attach and import requests are answered. One mutex guards the
 * log, the chosen answers, the attached flag and whatever is held back, so the test and the
 * runtime may use the object from different threads. A call is logged before it is answered, so
 * whoever has seen the answer also finds the call in the log. Replies are sent with the mutex
 * released.
 */
#include "support/presentation_standin.h"

#include <fmt/format.h>

#include <algorithm>

namespace quillmarsh::test {

namespace nv = native_video::commands;
using native_video::Status;

void PresentationStandIn::install(shell::Shell& shell, const std::shared_ptr<PresentationStandIn>& standin) {
  // The slot shares ownership with the test, which keeps its own pointer for setting answers and
  // reading the log.
  shell.state().manage<nv::PresentationSlot>(std::shared_ptr<nv::PresentationSlot>(standin));
}

// Applies to attach calls handled from now on; replies already held back stay as they are.
void PresentationStandIn::answer_attach(Answer answer, std::string error) {
  std::lock_guard lock(mutex_);
  attach_answer_ = answer;
  attach_error_ = std::move(error);
}

void PresentationStandIn::answer_imports(Answer answer, std::string error) {
  std::lock_guard lock(mutex_);
  import_answer_ = answer;
  import_error_ = std::move(error);
}

// Changes the flag without logging a call, so a test can make later visibility and viewport calls
// succeed or fail without an attach.
void PresentationStandIn::set_attached(bool attached) {
  std::lock_guard lock(mutex_);
  attached_ = attached;
}

void PresentationStandIn::release_kept() {
  // The held senders are dropped without an answer. They are swapped out first so that their
  // destructors run after the mutex is released.
  std::vector<native_video::ReplySender> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
  }
}

std::vector<std::string> PresentationStandIn::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool PresentationStandIn::wait_for_call(const std::string& call, std::size_t count,
                                        std::chrono::milliseconds within) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, [&] {
    // Counts exact matches over the whole log, including calls made before the wait began; with
    // enough of them already there it returns at once.
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= count;
  });
}

std::vector<nv::DmabufImportJob> PresentationStandIn::take_imports() {
  std::lock_guard lock(mutex_);
  // Hands over the jobs held back by Answer::Never, with their descriptors and unanswered replies,
  // and leaves the list empty.
  return std::move(imports_);
}

void PresentationStandIn::record(std::string call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Notified after the block has released the mutex, so a woken waiter can take it straight away.
  changed_.notify_all();
}

void PresentationStandIn::attach(const nv::AppHandle&, std::shared_ptr<shell::Window>,
                                 native_video::ReplySender reply) {
  record("attach");
  // Locked only after record(), which takes the same non-recursive mutex itself.
  std::unique_lock lock(mutex_);
  switch (attach_answer_) {
    case Answer::Succeed:
      // Set before the reply goes out, so that a caller who hears of success already finds the
      // presentation attached.
      attached_ = true;
      lock.unlock();
      (void)native_video::send_reply(reply, Status::success());
      return;
    case Answer::Fail: {
      // Copied under the lock, since the test may replace the text at any time; a copy rather than
      // a move, so that the next attach fails with the same text.
      auto error = attach_error_;
      lock.unlock();
      (void)native_video::send_reply(reply, Status::failure(std::move(error)));
      return;
    }
    case Answer::Never:
      // Storing the sender keeps the request pending; otherwise it would be destroyed when this
      // function returns.
      kept_.push_back(std::move(reply));
      return;
  }
}

Status PresentationStandIn::set_presentation_visible(bool visible) {
  // Logged even when the call then fails for want of an attach. The flag is written as a word,
  // "visible true", whereas the viewport line ends in 1 or 0.
  record(fmt::format("visible {}", visible));
  std::lock_guard lock(mutex_);
  return attached_ ? Status::success() : Status::failure(std::string(nv::NOT_ATTACHED));
}

Status PresentationStandIn::apply_viewport(const nv::NativeViewportRequest& request) {
  record(fmt::format("viewport {},{},{},{},{}", request.x, request.y, request.width, request.height,
                     request.visible ? 1 : 0));
  std::lock_guard lock(mutex_);
  return attached_ ? Status::success() : Status::failure(std::string(nv::NOT_ATTACHED));
}

void PresentationStandIn::apply_display_mode(nv::NativeDisplayMode mode) {
  record(fmt::format("display_mode {}", nv::display_mode_name(mode)));
}

void PresentationStandIn::surface_job(nv::GtkSurfaceJob job) {
  record(fmt::format("surface {}", job.expected_generation));
  // Nothing is drawn, so a frame named for release goes back to the helper at once. The result of
  // the send is ignored.
  if (job.release)
    (void)job.command_sender.send(native_video::helper_process::session_message::ReleaseFrame{*job.release});
}

void PresentationStandIn::dmabuf_import_job(nv::DmabufImportJob job) {
  record(fmt::format("import {}", job.generation));
  std::unique_lock lock(mutex_);
  if (import_answer_ == Answer::Never) {
    // The whole job is kept, so its descriptors stay open and its reply unanswered until the test
    // takes it with take_imports().
    imports_.push_back(std::move(job));
    return;
  }
  // The answer is built while the mutex is held because it copies import_error_. Unlike the
  // viewport calls, an import does not depend on the attached flag.
  auto answer = import_answer_ == Answer::Succeed ? Status::success() : Status::failure(import_error_);
  lock.unlock();
  // Done with the frame before answering: its descriptors are closed by the
  // time the runtime hears back.
  auto reply = std::move(job.reply);
  job.object_fds.clear();
  (void)native_video::send_reply(reply, std::move(answer));
}

void PresentationStandIn::first_dmabuf_frame_job(nv::FirstDmabufFrameJob job) {
  record(fmt::format("first_dmabuf {}", job.generation));
}

void PresentationStandIn::refresh_hud_playback(const nv::AppHandle&,
                                               native_video::helper_process::event::PlaybackState playback) {
  // Only the generation is logged, here and for tracks and subtitles; a test waits for a string
  // such as "hud_playback 3".
  record(fmt::format("hud_playback {}", playback.generation));
}

void PresentationStandIn::refresh_interpolation_control(std::vector<std::string>, std::optional<std::string>) {
  // The arguments are not logged, so a test can count these updates but not tell them apart.
  record("interpolation");
}

void PresentationStandIn::refresh_track_selectors(const nv::AppHandle&,
                                                  native_video::helper_process::event::TrackList tracks) {
  record(fmt::format("tracks {}", tracks.generation));
}

void PresentationStandIn::add_subtitle_track_choice(const nv::AppHandle&,
                                                    native_video::helper_process::event::SubtitleTrackAdded added) {
  record(fmt::format("subtitle_track {}", added.generation));
}

void PresentationStandIn::show_subtitle_lines(const nv::AppHandle&,
                                              native_video::helper_process::event::SubtitleText text) {
  record(fmt::format("subtitle_lines {}", text.generation));
}

void PresentationStandIn::show_status_text(std::string message) { record("status " + message); }

// Not logged, so asking leaves the list of calls unchanged.
bool PresentationStandIn::presentation_attached() const {
  std::lock_guard lock(mutex_);
  return attached_;
}

}  // namespace quillmarsh::test
