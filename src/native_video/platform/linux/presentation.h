// The native player's window over the page's video area, as the GTK main thread holds it: the record of its
// widgets and shared cells, the thread's one slot for it, and the operations the window, the on-screen
// controls (HUD), the frame intake and the GL renderers offer one another.
//
// Everything here runs on the GTK main thread and only there; the cells are plain shared values of that
// thread. The runtime reaches this code only through the display-free PresentationSlot (slot.h), whose jobs
// are posted to the main loop.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native_video/commands/app_handle.h"
#include "native_video/commands/presentation.h"
#include "native_video/commands/runtime_labels.h"
#include "native_video/helper_events.h"
#include "native_video/commands/state.h"
#include "native_video/commands/viewport_request.h"
#include "native_video/outcome.h"
#include "native_video/reply_channel.h"
#include "native_video/surface_channel.h"
#include "util/unique_fd.h"

namespace quillmarsh::native_video::platform::linux {

using commands::AppHandle;
using commands::NativeDisplayMode;
using Clock = std::chrono::steady_clock;

// The log target of the window, the HUD, the intake's frame lines and the renderers.
inline constexpr const char* LOG_TARGET = "quillmarsh_lib::native_video::platform::linux";
// The log target of the intake's failure and first-frame lines.
inline constexpr const char* COMMANDS_LOG_TARGET = "quillmarsh_lib::native_video::commands";

// A value shared between the record and the signal handlers that captured it (main thread only).
template <class T>
using Cell = std::shared_ptr<T>;
template <class T, class... Args>
Cell<T> make_cell(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

// One strong reference to a GObject (a widget, a gesture), dropped with the holder.
class ObjectRef {
 public:
  ObjectRef() = default;
  // Sinks a floating reference, else adds one.
  explicit ObjectRef(gpointer object);
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ObjectRef& operator=(ObjectRef&& other) noexcept;
  ~ObjectRef();
  gpointer get() const { return object_; }
  GtkWidget* widget() const { return GTK_WIDGET(object_); }

 private:
  gpointer object_ = nullptr;
};

// A one-shot action: runs at most once; dropping it unrun does nothing.
class OnceAction {
 public:
  OnceAction() = default;
  explicit OnceAction(std::function<void()> action) : action_(std::move(action)) {}
  OnceAction(OnceAction&&) noexcept = default;
  OnceAction& operator=(OnceAction&&) noexcept = default;
  void run() {
    if (!action_) return;
    auto action = std::move(action_);
    action_ = nullptr;
    action();
  }
  explicit operator bool() const { return static_cast<bool>(action_); }

 private:
  std::function<void()> action_;
};

// ---- Frames -------------------------------------------------------------------------------------------------

// One mapped shared-memory surface: unmapped and closed when its last holder (the registry, a queued frame)
// lets go.
struct ShmSurface {
  surface_channel::SurfaceDescriptor descriptor;
  const std::uint8_t* mapping = nullptr;
  std::size_t length = 0;
  util::UniqueFd fd;
  ShmSurface() = default;
  ShmSurface(const ShmSurface&) = delete;
  ShmSurface& operator=(const ShmSurface&) = delete;
  ~ShmSurface();
};

inline constexpr std::uint8_t COLOR_RANGE_NARROW = 0;
inline constexpr std::uint8_t COLOR_RANGE_FULL = 1;
inline constexpr std::uint8_t COLOR_RANGE_NONE = 2;
inline constexpr std::uint8_t COLOR_SPACE_BT601 = 0;
inline constexpr std::uint8_t COLOR_SPACE_BT709 = 1;
inline constexpr std::uint8_t COLOR_SPACE_BT2020 = 2;
inline constexpr std::uint8_t COLOR_SPACE_NONE = 255;

// One queued shared-memory frame. Exactly one of its two actions is ever run (complete() or discard()); a
// frame destroyed with both unrun (the queue torn down) sends nothing.
struct ShmFrame {
  Clock::time_point accepted_at;
  // YU12: read in place from the surface's mapping. AB24: `copied` holds the pixels.
  std::shared_ptr<const ShmSurface> surface;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  double pts_seconds = 0.0;
  std::vector<std::uint8_t> copied;
  double sample_aspect_ratio = 1.0;
  std::array<std::uint64_t, 3> plane_offsets{0, 0, 0};
  OnceAction completion_action;
  OnceAction discard_action;
  std::uint32_t buffer_id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t rotation = 0;
  std::int32_t stride = 0;
  std::array<std::int32_t, 3> strides{0, 0, 0};
  bool is_yuv = false;
  std::uint8_t color_range = COLOR_RANGE_NONE;
  std::uint8_t color_space = COLOR_SPACE_NONE;

  // The pixel data: the mapping, or the copy.
  const std::uint8_t* data() const { return surface ? surface->mapping : copied.data(); }
  std::size_t length() const { return surface ? surface->length : copied.size(); }
  // Runs the completion action and drops the discard action unrun (or the reverse).
  void complete();
  void discard();
};

// The last YU12 picture drawn: its textures still hold it, so a render with no new frame (the area redrawn
// while paused, the controls shown over it, a display-mode change) draws it again instead of blanking it.
struct ShmLastPicture {
  std::uint32_t buffer_id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t rotation = 0;
  double sample_aspect_ratio = 1.0;
  std::int32_t yuv_matrix = 1;
  std::int32_t yuv_full_range = 0;
};

struct ShmGlState {
  std::deque<ShmFrame> queue;  // oldest first, at most SHM_QUEUE_BOUND
  // Forgotten when the presentation hides, so the next video never shows the last one's picture.
  std::optional<ShmLastPicture> last_picture;
};
inline constexpr std::size_t SHM_QUEUE_BOUND = 3;

// The picture the Cairo child would draw (nothing in the program stores one; hiding empties it).
struct CairoFrameState {
  struct Picture {
    std::vector<std::uint8_t> pixels;  // cairo ARGB32 rows
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    OnceAction completion_action;
    OnceAction discard_action;
  };
  std::optional<Picture> picture;
};

// The DMA-BUF frame waiting for the renderer. It owns duplicates of the surface's object descriptors (the
// import job's), in object order, and closes them when it ends.
struct PendingDmabufFrame {
  ReplySender reply;
  surface_channel::SurfaceDescriptor descriptor;
  std::vector<util::UniqueFd> object_fds;
  std::vector<int> object_fd_numbers() const;
};

struct DmabufFrameState {
  std::optional<PendingDmabufFrame> frame;
};

// The DMA-BUF frame on the GPU, until its fence is answered. Destroyed with the completion still inside (its
// timer gone without a last poll), it deletes its sync and textures, releases the image and drops the reply
// sender unanswered; see the GL renderer.
struct DmabufGpuCompletion {
  ReplySender reply;
  // The frame's generation, for the window's record of what it shows.
  std::uint64_t generation = 0;
  std::vector<unsigned> textures;  // GL texture names to delete afterwards
  void* sync = nullptr;            // GLsync
  std::function<void()> image_release;  // one-shot images only
  std::vector<util::UniqueFd> object_fds;
};

struct DmabufGlState {
  std::optional<DmabufGpuCompletion> completion;
};

// ---- The record ---------------------------------------------------------------------------------------------

struct NativePresentation {
  AppHandle app;

  ObjectRef overlay_window;
  ObjectRef web_view;
  Cell<GdkRectangle> viewport_rect;
  Cell<bool> viewport_visible;
  Cell<NativeDisplayMode> display_mode_cell;

  ObjectRef viewport_box;
  ObjectRef surface_event_box;
  ObjectRef surface_stack;
  ObjectRef cairo_area;
  ObjectRef shm_gl_area;
  ObjectRef dmabuf_gl_area;
  ObjectRef subtitle_label;
  ObjectRef seek_indicator;

  // The HUD (created by build_hud_controls).
  ObjectRef hud_box;
  ObjectRef previous_button;
  ObjectRef play_button;
  ObjectRef next_button;
  ObjectRef seek_scale;
  ObjectRef time_label;
  ObjectRef status_label;
  ObjectRef diagnostics_label;
  ObjectRef mute_button;
  ObjectRef volume_scale;
  ObjectRef speed_combo;
  ObjectRef speed_badge;
  ObjectRef quality_badge;
  ObjectRef interpolation_combo;
  ObjectRef audio_combo;
  ObjectRef subtitle_combo;
  ObjectRef subtitle_delay_spin;
  ObjectRef whisper_button;
  ObjectRef display_mode_button;
  ObjectRef fullscreen_button;
  ObjectRef close_button;
  ObjectRef surface_drag_gesture;
  ObjectRef seek_drag_gesture;

  Cell<double> hud_position = make_cell<double>(0.0);
  Cell<bool> hud_paused = make_cell<bool>(false);
  Cell<bool> hud_muted = make_cell<bool>(false);
  Cell<double> hud_speed = make_cell<double>(1.0);
  Cell<bool> hud_refreshing = make_cell<bool>(false);
  Cell<bool> seek_dragging = make_cell<bool>(false);
  Cell<bool> hud_fullscreen = make_cell<bool>(false);
  Cell<Clock::time_point> last_activity = make_cell<Clock::time_point>(Clock::now());
  Cell<double> seek_drag_start = make_cell<double>(0.0);

  Cell<CairoFrameState> cairo_frame_state = make_cell<CairoFrameState>();
  Cell<ShmGlState> shm_gl_state = make_cell<ShmGlState>();
  Cell<DmabufFrameState> dmabuf_frame_state = make_cell<DmabufFrameState>();
  Cell<DmabufGlState> dmabuf_gl_state = make_cell<DmabufGlState>();
  Cell<bool> gl_suspended = make_cell<bool>(false);
  // The generation of the last frame whose draw into the window completed; forgotten when the window hides,
  // since its areas then lose their pictures. Until it names the current generation the window shows no video.
  Cell<std::optional<std::uint64_t>> frame_shown_generation = make_cell<std::optional<std::uint64_t>>();
};

// ---- The thread's slot (presentation_record.cpp) ------------------------------------------------------------

// The main thread's presentation, or null.
std::shared_ptr<NativePresentation> current_presentation();
// Fills the slot (the build's single store).
void store_presentation(std::shared_ptr<NativePresentation> presentation);
// Empties it (the toplevel was destroyed), so the next attach builds anew.
void clear_presentation();
// Whether a presentation is attached (written on the main thread, read by the runtime's loop).
std::atomic<bool>& presentation_attached();
// The display mode the next presentation starts with and every change rewrites (main thread).
NativeDisplayMode& last_display_mode();

// ---- The window (window.cpp) --------------------------------------------------------------------------------

// The web view's toplevel check texts.
inline constexpr std::string_view NO_TOPLEVEL = "the web view has no GtkWindow toplevel";
// "<type> is not a GtkWindow" ("<invalid>" without a type name).
std::string not_a_window_text(const char* type_name);

// Builds and stores the presentation over `web_view` unless one is stored.
Status attach_presentation(GtkWidget* web_view, const AppHandle& app);
// Shows or hides the presentation; "native viewport is not attached" without one.
Status set_presentation_visible(bool visible);
// Places and sizes it and applies the request's visibility.
Status apply_viewport(const commands::NativeViewportRequest& request);
// Maps the window transparent (so the GL areas realize) unless it is visible, or once the current video has
// shown its first frame: a frame still on its way after the page hid the window must not map it again (without
// a compositor a transparent window is drawn opaque, over the page).
void reveal_presentation();
// Whether the current generation is a native video that has not shown its first frame yet.
bool awaiting_first_frame(const AppHandle& app);
// A draw of a frame of `generation` into the window completed: the window now shows that video's picture.
void note_frame_shown(std::uint64_t generation);
// Keeps the HUD and the subtitle line above the monitor's work area.
void fit_hud_to_workarea();
// Moves the window to viewport_rect (nothing while it has no GdkWindow).
void move_overlay_window(NativePresentation& presentation);
// The GTK half of a display-mode change: remembers it, stores it in the cell and redraws.
void apply_display_mode(NativeDisplayMode mode);

// ---- The runtime's HUD and label jobs (hud_refresh.cpp, labels.cpp) ------------------------------------------

void refresh_hud_playback(const AppHandle& app, const helper_process::event::PlaybackState& playback);
void refresh_interpolation_control(const std::vector<std::string>& engines,
                                   const std::optional<std::string>& svp_status);
void refresh_track_selectors(const AppHandle& app, const helper_process::event::TrackList& tracks);
void add_subtitle_track_choice(const AppHandle& app, const helper_process::event::SubtitleTrackAdded& added);
void show_subtitle_lines(const AppHandle& app, const helper_process::event::SubtitleText& text);
void show_status_text(const std::string& message);
// The status label in its status or error form; "native viewport is not attached" without a presentation.
Status set_status_text(const std::string& text, bool error);
void show_fatal_error_job(const std::string& message);
void update_diagnostics_label(const AppHandle& app, const commands::DiagnosticsOverlay& overlay);
std::string copy_mode_label(const std::optional<std::string>& surface_mode, bool zero_cpu_copy);
// The diagnostics label's one line.
std::string diagnostics_line(const commands::DiagnosticsOverlay& overlay);

// ---- The HUD (hud.cpp, hud_text.cpp) ------------------------------------------------------------------------

namespace hud_icons {
std::string svg(std::string_view path_data, bool even_odd = false);
extern const std::string_view PREVIOUS, PAUSE, PLAY, NEXT, VOLUME, DISPLAY, FULLSCREEN, CLOSE;  // path data
}  // namespace hud_icons

// Creates the controls into the record (in the build's order), or the first icon's error.
Status build_hud_controls(NativePresentation& presentation);
// Connects the controls' handlers, the keyboard, clicks and swipes on the picture and the seek bar.
void connect_hud_handlers(const std::shared_ptr<NativePresentation>& presentation);
// Pointer motion over viewport_box and the auto-hide timer.
void start_hud_autohide(const std::shared_ptr<NativePresentation>& presentation);
Outcome<GtkWidget*> load_hud_icon(std::string_view svg);
void set_hud_button_icon(GtkWidget* button, std::string_view svg);
void show_seek_indicator(NativePresentation& presentation, const std::string& text);
// The Whisper job's status for `generation` ("starting", "generating", "completed", "failed").
void apply_whisper_status(const std::string& status, std::uint64_t generation);

// Texts of the HUD and the time label.
// "m:ss" below an hour, "h:mm:ss" from it, of whole seconds.
std::string clock_text(std::uint64_t seconds);
// The time label: position and duration, each max(value, 0) rounded half away from zero, " / " between.
std::string time_label_text(double position, double duration);
// The speed badge: two decimals and "×".
std::string speed_badge_text(double speed);

// ---- The frame intake (frame_intake.cpp) --------------------------------------------------------------------

void run_gtk_surface_job(commands::GtkSurfaceJob job);
void run_dmabuf_import_job(commands::DmabufImportJob job);
void reveal_after_first_dmabuf_frame(const AppHandle& app, std::uint64_t generation);
// Connects the Cairo child's "draw" to draw_cairo_frame.
void connect_cairo_drawing(GtkWidget* drawing_area, const std::shared_ptr<NativePresentation>& presentation);

// ---- The GL renderers (gtk_gl_context/gl/, platform/linux/render_handlers.cpp) -----------------------------

// Connects "render" of the shared-memory GL area to render_shm_frame.
void connect_shm_renderer(GtkWidget* gl_area, Cell<ShmGlState> queue, Cell<NativeDisplayMode> mode);
// Connects "realize" (probe_gl_capabilities) and "render" (render_dmabuf_frame) of the DMA-BUF GL area.
void connect_dmabuf_renderer(GtkWidget* gl_area, Cell<DmabufGlState> gl_state, Cell<DmabufFrameState> frame_state,
                             Cell<NativeDisplayMode> mode, Cell<bool> gl_suspended);
// Deletes the DMA-BUF renderer's GL objects of this thread (the area's context current).
void release_dmabuf_gl_objects();

}  // namespace quillmarsh::native_video::platform::linux
