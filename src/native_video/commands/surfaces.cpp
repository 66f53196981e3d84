/*
 * Takes the helper's surface packets and decides what happens to each video frame. Packets of an
 * outdated generation are dropped; shared-memory surfaces and frames of unregistered buffers go to
 * the main thread; DMA-BUF surfaces stay in the registry, and a frame naming one is leased,
 * imported on the main thread and given back. The registry holds surfaces of one generation at a
 * time, and a surface must be registered before its frames can take the DMA-BUF path. Frames
 * handled or dropped here are released to the helper whether or not they were drawn, while a frame
 * handed to the main thread takes its release along in the job.
 */
#include "native_video/commands/surfaces.h"

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/events.h"
#include "native_video/commands/presentation.h"
#include "native_video/commands/snapshot.h"
#include "native_video/commands/state.h"
#include "native_video/egl_dmabuf_import.h"
#include "native_video/reply_channel.h"
#include "util/log.h"

namespace quillmarsh::native_video::commands {

namespace hp = helper_process;
namespace sc = surface_channel;

namespace {

std::shared_ptr<spdlog::logger> logger() { return util::log::get("quillmarsh_lib::native_video::commands"); }

// Each kind of message keeps its generation in a different member. A kind added to the variant
// needs a branch here, or the lambda would end without a value.
std::uint64_t message_generation(const sc::SurfaceChannelMessage& message) {
  return std::visit(
      [](const auto& m) -> std::uint64_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, sc::SurfaceCreated>) return m.descriptor.generation;
        if constexpr (std::is_same_v<T, sc::FrameReady>) return m.frame.generation;
        if constexpr (std::is_same_v<T, sc::FrameRelease>) return m.release.generation;
      },
      message);
}

void send_release(Sender<RuntimeMessage>& commands, const sc::SurfaceFrameRelease& release) {
  (void)commands.send(hp::session_message::ReleaseFrame{release});
}

// Generation, buffer and sequence together name one frame, so a release cannot be taken for that
// of another frame in the same buffer.
sc::SurfaceFrameRelease release_of(const sc::SurfaceFrameReady& frame) {
  return {frame.generation, frame.buffer_id, frame.sequence};
}

// Hands the packet to the main thread's frame intake; on failure its descriptors close here, a frame is
// released to the helper and the page hears of it.
void post_surface_job(const AppHandle& app, Sender<RuntimeMessage>& commands, std::uint64_t generation,
                      std::optional<sc::SurfaceFrameRelease> release, hp::helper_output::Surface surface) {
  // The shared pointer lets the posted lambda be copied although the job owns descriptors; the
  // handler then moves the content out of it.
  auto job = std::make_shared<GtkSurfaceJob>(
      GtkSurfaceJob{generation, release, app, commands, std::move(surface)});
  auto posted = app.post_main([job] { presentation_slot(job->app)->surface_job(std::move(*job)); });
  // Gives up this function's reference before the result is looked at, so that after a failed post
  // nothing here keeps the descriptors open while the release is sent.
  job.reset();
  if (posted) return;
  logger()->error("[NativeVideo] GTK surface scheduling failed: {}", posted.error());
  // Only a frame has a release; a surface announcement passes none and only the error is reported.
  if (release) send_release(commands, *release);
  (void)emit_runtime_error(app, "failed to schedule GTK surface message: " + posted.error());
}

// Gives all copies or none: when one duplication fails, the copies made so far close as the vector
// goes. The originals are not touched.
Outcome<std::vector<util::UniqueFd>> duplicate_descriptors(const std::vector<util::UniqueFd>& fds) {
  std::vector<util::UniqueFd> copies;
  copies.reserve(fds.size());
  for (const auto& fd : fds) {
    const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
      return Outcome<std::vector<util::UniqueFd>>::failure(std::string("failed to duplicate DMA-BUF descriptor: ") +
                                                           std::strerror(errno));
    // The reserve above means no allocation happens here, so the raw number gets its owner at once
    // and cannot leak.
    copies.emplace_back(copy);
  }
  return copies;
}

// Asks the main thread to import the frame and waits for its answer.
Status import_on_main_thread(const AppHandle& app, const DmabufSurface& surface, std::uint64_t generation) {
  // The job owns duplicates: the registry may close its own descriptors while the frame is still drawn.
  auto copies = duplicate_descriptors(surface.fds);
  if (!copies) return Status::failure(copies.error());
  auto reply = make_reply_channel();
  auto job = std::make_shared<DmabufImportJob>(DmabufImportJob{std::move(reply.sender), app,
                                                               sc::clone_surface_descriptor(surface.descriptor),
                                                               std::move(copies.value()), generation});
  // The lambda captures only the job and takes the app from it, so it refers to nothing of this
  // call and may still run after the wait below has ended.
  auto posted = app.post_main([job] { presentation_slot(job->app)->dmabuf_import_job(std::move(*job)); });
  job.reset();
  if (!posted) return Status::failure("failed to schedule DMA-BUF import: " + posted.error());
  // Blocks the calling thread for at most two seconds. A timeout does not call the job back; it
  // may still run later, on its own duplicates.
  auto answer = recv_reply_timeout(reply.receiver, std::chrono::seconds(2));
  if (!answer) return Status::failure("DMA-BUF import timed out: " + answer.error());
  // Two results are nested: the outer one says whether an answer came in time, this inner one
  // whether the import worked.
  return answer.value();
}

}  // namespace

// With no generation set, the next surface of any generation is accepted, even a lower one. The
// count of consumed frames is kept.
void clear(DmabufRegistry& registry) {
  registry.surfaces.clear();  // closes every object descriptor and every lease's fence
  registry.generation.reset();
}

// All checks of the message come before the registry is touched, so a malformed one leaves it as
// it was. The descriptors are taken by value and close on return when the surface is refused.
Status register_dmabuf_surface(DmabufRegistry& registry, const sc::SurfaceChannelMessage& message,
                               std::vector<util::UniqueFd> descriptors) {
  const auto* created = std::get_if<sc::SurfaceCreated>(&message);
  if (created == nullptr) return Status::failure("expected a surface-created message");
  const auto& descriptor = created->descriptor;
  if (descriptor.handle_kind != sc::SurfaceHandleKind::DmaBuf)
    return Status::failure("DMA-BUF consumer received a non-DMA-BUF surface");
  if (!descriptor.dmabuf) return Status::failure("DMA-BUF descriptor is missing object/layer metadata");
  if (!descriptor.producer_drm_node || descriptor.producer_drm_node->empty())
    return Status::failure("DMA-BUF descriptor is missing its producer DRM node");
  if (auto valid = sc::validate_descriptor(descriptor, descriptors.size()); !valid) return valid;

  // With the registry at generation 4, a surface of 3 is refused, one of 4 joins the others, and
  // one of 5 first drops everything held for 4, leases included.
  if (!registry.generation) {
    registry.generation = descriptor.generation;
  } else if (descriptor.generation < *registry.generation) {
    return Status::failure("stale DMA-BUF surface generation");
  } else if (descriptor.generation > *registry.generation) {
    clear(registry);
    registry.generation = descriptor.generation;
  }
  // A leased surface is still being consumed, and replacing it would close its descriptors and its
  // fence midway. After a move to a newer generation the map is empty and this finds nothing.
  auto existing = registry.surfaces.find(descriptor.buffer_id);
  if (existing != registry.surfaces.end() && existing->second.lease)
    return Status::failure("cannot replace a consumer-owned DMA-BUF surface");
  // An entry already there for this buffer closes its descriptors as it goes.
  registry.surfaces.insert_or_assign(descriptor.buffer_id,
                                     DmabufSurface{sc::clone_surface_descriptor(descriptor), std::move(descriptors),
                                                   std::nullopt});
  return Status::success();
}

// Up to the lease, a refusal changes nothing in the registry. After it, every way out ends the
// lease or passes through give_back. The caller sends the helper its release, whatever the result.
Status consume_dmabuf_frame(DmabufRegistry& registry, const AppHandle& app, const sc::SurfaceChannelMessage& message,
                            std::vector<util::UniqueFd> descriptors) {
  const auto* ready = std::get_if<sc::FrameReady>(&message);
  if (ready == nullptr) return Status::failure("expected a frame-ready message");
  const auto& frame = ready->frame;
  // The fence is the only descriptor a frame may bring: exactly one when announced, otherwise
  // none.
  const std::size_t expected = frame.has_native_fence ? 1 : 0;
  if (descriptors.size() != expected)
    return Status::failure("frame-ready expected " + std::to_string(expected) + " fence descriptors, received " +
                           std::to_string(descriptors.size()));
  // NaN, infinity and negative times are refused; 0.0, the start of the video, passes.
  if (!std::isfinite(frame.pts_seconds) || frame.pts_seconds < 0.0)
    return Status::failure("frame-ready timestamp must be finite and non-negative");
  if (!registry.generation || frame.generation != *registry.generation)
    return Status::failure("stale DMA-BUF frame generation");
  auto found = registry.surfaces.find(frame.buffer_id);
  if (found == registry.surfaces.end()) return Status::failure("DMA-BUF frame references an unknown surface");
  auto& surface = found->second;
  // Registration files surfaces only under the registry's own generation, so this check guards
  // that rule.
  if (surface.descriptor.generation != frame.generation)
    return Status::failure("DMA-BUF frame and surface generations differ");
  if (surface.lease) return Status::failure("DMA-BUF surface already has a consumer lease");

  // front() relies on the count check above, which made sure there is one descriptor when a fence
  // is announced. Without a fence the lease holds an empty one.
  surface.lease = DmabufLease{frame.sequence, frame.has_native_fence ? std::move(descriptors.front()) : util::UniqueFd()};
  // From here every failure gives the lease back, so one bad frame does not lose the buffer for the rest of
  // the generation; the import job holds descriptors of its own, so this is safe while it still draws.
  auto give_back = [&](Status failure) {
    surface.lease.reset();
    return failure;
  };
  if (surface.fds.empty()) return give_back(Status::failure("DMA-BUF registry frame has no object descriptors"));
  std::vector<int> numbers;
  numbers.reserve(surface.fds.size());
  // These numbers are only borrowed; the registry's surface still owns and closes the descriptors.
  for (const auto& fd : surface.fds) numbers.push_back(fd.get());
  // Only whether the attributes can be built matters here, and the list itself is dropped. A
  // descriptor that cannot be imported fails now without a job for the main thread.
  if (auto attributes = egl_dmabuf_import::build_nv12_import_attributes(surface.descriptor, numbers); !attributes)
    return give_back(Status::failure(attributes.error()));

  const auto release = release_of(frame);
  // Without an attached presentation there is nothing to draw on: the lease ends and, if that
  // works, the frame counts as consumed though it was never imported.
  if (!presentation_slot(app)->presentation_attached()) return release_dmabuf_surface(registry, release);
  if (auto imported = import_on_main_thread(app, surface, frame.generation); !imported)
    return give_back(std::move(imported));
  return release_dmabuf_surface(registry, release);
}

void handle_surface_message(DmabufRegistry& registry, const AppHandle& app, Sender<RuntimeMessage>& commands,
                            hp::helper_output::Surface surface) {
  auto state = app.native_video_state();
  const std::uint64_t generation = message_generation(surface.message);
  // A frame that came too late is still released, so the helper gets its buffer back; other
  // outdated messages need no answer.
  if (!state || generation != current_generation(*state)) {
    if (const auto* ready = std::get_if<sc::FrameReady>(&surface.message)) send_release(commands, release_of(ready->frame));
    return;  // the packet and its descriptors go here
  }

  if (const auto* created = std::get_if<sc::SurfaceCreated>(&surface.message)) {
    const auto& descriptor = created->descriptor;
    if (descriptor.handle_kind == sc::SurfaceHandleKind::SharedMemory) {
      // Emptying the registry keeps a shared-memory buffer from being mistaken for a DMA-BUF
      // surface with the same id: its frames then fail the lookup below and go to the main thread.
      clear(registry);
      // Logged before the hand-over because descriptor points into the packet, which is moved away
      // next.
      logger()->info("[NativeVideo] registering SHM surface buffer={} fourcc={:#x} planes={}", descriptor.buffer_id,
                     descriptor.fourcc, descriptor.planes.size());
      post_surface_job(app, commands, generation, std::nullopt, std::move(surface));
      return;
    }
    auto registered = register_dmabuf_surface(registry, surface.message, std::move(surface.descriptors));
    if (!registered) (void)emit_runtime_error(app, registered.error());
    return;
  }

  if (const auto* ready = std::get_if<sc::FrameReady>(&surface.message)) {
    // A copy, not a reference: the packet is moved from below, while the frame's values are still
    // needed for its release.
    const auto frame = ready->frame;
    const bool registered = registry.generation && *registry.generation == frame.generation &&
                            registry.surfaces.contains(frame.buffer_id);
    if (!registered) {
      post_surface_job(app, commands, generation, release_of(frame), std::move(surface));
      return;
    }
    auto consumed = consume_dmabuf_frame(registry, app, surface.message, std::move(surface.descriptors));
    if (consumed) {
      ++registry.consumed_frames;
      // Success alone does not prove that anything was drawn, since a frame is also consumed with
      // no presentation attached; this check keeps such a frame from counting as the first one
      // shown.
      if (presentation_slot(app)->presentation_attached()) {
        record_first_frame_latency(*state, frame.generation);
        // Only the frame that turns PreparingNative into NativeVideo gets a snapshot, so the log
        // line, the job and the page's event happen once, not for each frame.
        if (auto snapshot = mark_first_frame_presented(*state, frame.generation)) {
          logger()->info("[NativeVideo] GTK DMA-BUF first frame rendered for generation {}", frame.generation);
          auto first = std::make_shared<FirstDmabufFrameJob>(FirstDmabufFrameJob{app, frame.generation});
          (void)app.post_main([first] { presentation_slot(first->app)->first_dmabuf_frame_job(std::move(*first)); });
          (void)emit_presentation_snapshot(app, *snapshot);
        }
      }
      // Logs frame 1, then 120, 240 and so on. The count runs on across generations.
      if (registry.consumed_frames == 1 || registry.consumed_frames % 120 == 0)
        logger()->info("[NativeVideo] DMA-BUF registry consumed {} frames", registry.consumed_frames);
      send_release(commands, release_of(frame));
    } else {
      // A failed frame is released just like a good one; otherwise the helper would never hear
      // that its buffer is free again.
      send_release(commands, release_of(frame));
      (void)emit_runtime_error(app, consumed.error());
    }
    return;
  }

  // A frame_release from the helper: the frame intake refuses it as unexpected.
  post_surface_job(app, commands, generation, std::nullopt, std::move(surface));
}

}  // namespace quillmarsh::native_video::commands
