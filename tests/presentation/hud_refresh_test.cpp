// The jobs that write the helper's events into the on-screen controls, on a real presentation: playback
// values, track lists, the interpolation selector, subtitle lines, status texts and the one screenshot.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "native_video/channel.h"
#include "native_video/commands/presentation.h"
#include "native_video/platform/linux/frame_intake.h"
#include "presentation/gtk_fixture.h"
#include "presentation/window_rig.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quillmarsh::native_video::platform::linux {
namespace {

namespace ev = helper_process::event;
using test::WindowRig;

// Stamped with the rig's generation, as the refresh jobs ignore events of another one; the stale
// test overwrites the stamp. Fields not set here keep the defaults of PlaybackState.
ev::PlaybackState playback(double position, double duration, double speed = 1.0) {
  ev::PlaybackState state;
  state.generation = WindowRig::GENERATION;
  state.position = position;
  state.duration = duration;
  state.speed = speed;
  return state;
}

helper_process::TrackInfo track(std::string id, std::string label, bool is_default = false, bool forced = false) {
  helper_process::TrackInfo info;
  info.id = std::move(id);
  info.label = std::move(label);
  info.is_default = is_default;
  info.is_forced = forced;
  return info;
}

// Carries the rig's generation for the same reason as playback(). The order of the tracks matters:
// it gives the order of the entries and decides which track is preferred.
ev::TrackList track_list(std::vector<helper_process::TrackInfo> audio,
                         std::vector<helper_process::TrackInfo> subtitles) {
  ev::TrackList list;
  list.generation = WindowRig::GENERATION;
  list.audio = std::move(audio);
  list.subtitles = std::move(subtitles);
  return list;
}

// GTK returns null when no entry is active; that reads as "" here, so a test can expect "nothing
// selected" as a plain string.
std::string active_id(const ObjectRef& combo) {
  const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo.get()));
  return id ? id : "";
}
// -1 when no entry is active.
int active_index(const ObjectRef& combo) { return gtk_combo_box_get_active(GTK_COMBO_BOX(combo.get())); }
std::string label_text(const ObjectRef& label) { return gtk_label_get_text(GTK_LABEL(label.get())); }
// A null parent makes the model count its top-level rows, which are the selector's entries.
int entries(const ObjectRef& combo) {
  return gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(combo.get())), nullptr);
}
// GTK hands out a newly allocated string, freed here once copied. No tooltip and an empty one both
// read as "".
std::string tooltip(const ObjectRef& widget) {
  gchar* text = gtk_widget_get_tooltip_text(widget.widget());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}
// The widget's own flag, whatever its parents are set to.
bool sensitive(const ObjectRef& widget) { return gtk_widget_get_sensitive(widget.widget()); }
// Also the widget's own flag, so it can be checked in tests that never show the window.
bool visible(const ObjectRef& widget) { return gtk_widget_get_visible(widget.widget()); }

// A rig with a presentation already attached. Tests that need the state before any attach use
// WindowRig itself.
struct HudRig : WindowRig {
  HudRig() {
    // EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(attach().ok());
    p = current_presentation();
  }
  // Holds the presentation for as long as the rig lives; the tests' `p` references rest on it.
  std::shared_ptr<NativePresentation> p;
};

namespace sc = surface_channel;
namespace hp = helper_process;

// A helper's frames as the runtime hands them to the main thread: one YU12 surface of one grey, registered
// through the frame intake, whose frames the presentation's own GL area draws.
class GreyFrames {
 public:
  static constexpr std::uint8_t LUMA = 180;  // full range, neutral chroma: (180, 180, 180)

  // Registers the surface but draws nothing: until draw() is called the window has no frame, which
  // the screenshot tests rely on. Width and height must be even, as the chroma planes halve both.
  GreyFrames(const WindowRig& rig, std::uint32_t width, std::uint32_t height) : app_(rig.app) {
    auto channel = make_channel<hp::HelperSessionMessage>();
    sender_ = std::move(channel.first);
    receiver_ = std::move(channel.second);
    // The registry outlives a single test, so it is emptied before this surface is registered.
    shm_surface_registry() = ShmSurfaceRegistry{};

    sc::SurfaceDescriptor d;
    d.generation = WindowRig::GENERATION;
    d.width = width;
    d.height = height;
    d.fourcc = sc::FOURCC_YU12;
    d.handle_kind = sc::SurfaceHandleKind::SharedMemory;
    d.color_space = sc::SurfaceColorSpace::Bt709;
    d.color_range = sc::SurfaceColorRange::Full;
    // The planes lie one after the other, each given as its row length and its offset. For 320 ×
    // 180: luma 57600 bytes at 0, then two chroma planes of 160 × 90 = 14400 bytes at 57600 and
    // 72000, 86400 bytes in all.
    const std::uint32_t luma = width * height;
    const std::uint32_t chroma = (width / 2) * (height / 2);
    d.planes = {{width, 0}, {width / 2, luma}, {width / 2, luma + chroma}};

    const std::size_t size = std::size_t{luma} + 2 * std::size_t{chroma};
    util::UniqueFd fd(::memfd_create("hud-refresh-test", MFD_CLOEXEC));
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    // Every byte starts as neutral chroma; the memset then overwrites only the first `luma` bytes,
    // so both chroma planes stay at 128 and the picture has no tint.
    std::vector<std::uint8_t> bytes(size, 128);
    std::memset(bytes.data(), LUMA, luma);
    EXPECT_EQ(::pwrite(fd.get(), bytes.data(), size, 0), static_cast<ssize_t>(size));
    std::vector<util::UniqueFd> fds;
    // Moved only now, after the size and the bytes were written through it.
    fds.push_back(std::move(fd));
    // No release goes with this job: it announces a surface and lends no frame that would have to
    // come back.
    run_gtk_surface_job(job(sc::SurfaceCreated{std::move(d)}, std::move(fds), std::nullopt));
  }

  // Sends one frame and runs the main loop until it went back to the helper: drawn (or refused) by then.
  bool draw(std::uint64_t sequence) {
    // The frame and its release carry the same sequence, because that number is what returned()
    // looks for. Give each draw a new one, so that an earlier frame's release cannot be taken for
    // this one's.
    const sc::SurfaceFrameReady frame{WindowRig::GENERATION, 0, sequence, 0.0, false};
    run_gtk_surface_job(job(sc::FrameReady{frame}, {}, sc::SurfaceFrameRelease{frame.generation, 0, sequence}));
    // False if the release has not arrived within the default ten seconds of pump_until.
    return test::pump_until([&] { return returned(sequence); });
  }

 private:
  // Each job gets `sender_`, so whatever the intake sends back arrives at `receiver_`.
  commands::GtkSurfaceJob job(sc::SurfaceChannelMessage message, std::vector<util::UniqueFd> fds,
                              std::optional<sc::SurfaceFrameRelease> release) {
    return commands::GtkSurfaceJob{WindowRig::GENERATION, release, app_, sender_,
                                   hp::helper_output::Surface{std::move(message), std::move(fds)}};
  }

  // Empties the channel without blocking, until the release is found or no message is left. Other
  // messages and releases of other sequences are dropped on the way, and the match itself is
  // consumed: asking again for the same sequence gives false.
  bool returned(std::uint64_t sequence) {
    while (true) {
      auto got = receiver_.try_recv();
      auto* message = std::get_if<hp::HelperSessionMessage>(&got);
      if (message == nullptr) return false;
      if (auto* release = std::get_if<hp::session_message::ReleaseFrame>(message))
        if (release->release.sequence == sequence) return true;
    }
  }

  commands::AppHandle app_;
  Sender<hp::HelperSessionMessage> sender_;
  Receiver<hp::HelperSessionMessage> receiver_;
};

// Shows the rig's window at `width` × `height` and runs the main loop until it is mapped at that size.
void show_window(HudRig& rig, int width, int height) {
  commands::NativeViewportRequest request;
  request.width = width;
  request.height = height;
  request.visible = true;
  // A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop their test as well.
  ASSERT_TRUE(apply_viewport(request).ok());
  GtkWidget* window = rig.p->overlay_window.widget();
  // Being mapped is not enough: the size arrives through the main loop too, and the screenshot
  // test compares the picture with it.
  ASSERT_TRUE(test::pump_until([&] {
    GtkAllocation allocation{};
    gtk_widget_get_allocation(window, &allocation);
    return gtk_widget_get_mapped(window) && allocation.width == width && allocation.height == height;
  }));
}

// Signed integers, so that grey() can subtract without wrapping and a failure message prints
// numbers rather than characters.
struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Rows may be padded, so the row offset uses the rowstride and not width times channels. With 3
// channels and a rowstride of 960, (160, 25) lies at 25 × 960 + 160 × 3 = 24480. An alpha channel
// is stepped over but not returned. The point must lie inside the picture; it is not checked.
Rgb pixel(GdkPixbuf* picture, int x, int y) {
  const guchar* at = gdk_pixbuf_read_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                     x * gdk_pixbuf_get_n_channels(picture);
  return {at[0], at[1], at[2]};
}

// Allows 12 steps of rounding and conversion error for each channel, so 168 to 192 passes. All
// three must be near, which rules out a tint as well as a black, empty picture.
bool grey(Rgb c) {
  const auto near = [](int value) { return std::abs(value - GreyFrames::LUMA) <= 12; };
  return near(c.r) && near(c.g) && near(c.b);
}

TEST(NativeHudRefresh, SpeedSelectsItsEntryOnlyWhenItMatchesAndTheBadgeShowsOtherwise) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  // The speed entries of the controls, whatever the controls' builder put there.
  GtkComboBoxText* speed = GTK_COMBO_BOX_TEXT(p.speed_combo.get());
  // The indices in the cases below count these four entries, so nothing else may be in the
  // selector.
  gtk_combo_box_text_remove_all(speed);
  for (const char* text : {"0.5×", "1×", "1.5×", "2×"}) gtk_combo_box_text_append_text(speed, text);

  // `index` is the entry expected to be active, -1 for none; `badge` is whether the speed badge
  // shows.
  struct Case {
    double speed;
    int index;
    bool badge;
  };
  // A small deviation still matches: 1.0004 and 0.9991 select "1×" and 1.4995 selects "1.5×". 1.25
  // matches no entry and must clear the selection the case before it left. The badge depends on
  // the speed being about 1, not on a match: 0.5 has an entry and shows the badge too.
  for (const Case& c : {Case{1.0004, 1, false}, Case{1.25, -1, true}, Case{0.5, 0, true}, Case{1.4995, 2, true},
                        Case{2.0, 3, true}, Case{0.9991, 1, false}}) {
    refresh_hud_playback(rig.app, playback(1.0, 10.0, c.speed));
    EXPECT_EQ(active_index(p.speed_combo), c.index) << c.speed;
    EXPECT_EQ(visible(p.speed_badge), c.badge) << c.speed;
    // The text of a hidden badge is left open.
    if (c.badge) {
      EXPECT_EQ(label_text(p.speed_badge), speed_badge_text(c.speed));
    }
    // The cell keeps the speed as reported, 1.0004 and not the 1 of the matched entry.
    EXPECT_EQ(*p.hud_speed, c.speed);
  }
}

// Signal handlers can tell a refresh from a change by the user only if the cell is true while the
// controls are written. The test records the cell from inside the signals those writes emit.
TEST(NativeHudRefresh, WritesAreMadeWithTheRefreshingCellSet) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  std::vector<bool> seen;
  // The Cell held here has to share its value with the presentation's: `record` reads the flag
  // through it in the middle of a refresh.
  struct Seen {
    Cell<bool> refreshing;
    std::vector<bool>* seen;
  } data{p.hud_refreshing, &seen};
  // The plus turns the lambda into the plain function pointer that G_CALLBACK casts. Both signals
  // pass just the widget and the user data, so one function serves both.
  auto record = +[](GtkWidget*, gpointer user) {
    auto* d = static_cast<Seen*>(user);
    d->seen->push_back(*d->refreshing);
  };
  g_signal_connect(p.mute_button.get(), "toggled", G_CALLBACK(record), &data);
  g_signal_connect(p.volume_scale.get(), "value-changed", G_CALLBACK(record), &data);

  auto state = playback(2.0, 10.0);
  // Mute and volume must differ from what the controls hold, since GTK emits these signals only on
  // a real change. One change each gives the two records expected.
  state.muted = true;
  state.volume = 0.25;
  refresh_hud_playback(rig.app, state);
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  // Cleared again after the refresh; left set, it would make later changes by the user look like
  // writes of a refresh.
  EXPECT_FALSE(*p.hud_refreshing);
  // `data` and `seen` are destroyed before the rig, so a signal during the rig's teardown would
  // otherwise reach dead locals.
  g_signal_handlers_disconnect_by_data(p.mute_button.get(), &data);
  g_signal_handlers_disconnect_by_data(p.volume_scale.get(), &data);
}

TEST(NativeHudRefresh, PlaybackValuesReachTheCellsAndControls) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  // The selectors are filled first, because a refresh can only select an id that is already among
  // the entries.
  refresh_track_selectors(rig.app, track_list({track("a1", "English"), track("a2", "French")},
                                              {track("s1", "English subs"), track("s2", "German subs")}));
  // Two entries from one engine: "off" is offered even when the list does not name it.
  refresh_interpolation_control({"svp"}, std::string("active_external"));
  ASSERT_EQ(entries(p.interpolation_combo), 2);

  // Position and volume are out of range on purpose: -3 reaches the cell as 0 and 1.7 reaches the
  // slider as 1. The negative subtitle delay is a valid value and has to arrive unchanged.
  auto state = playback(-3.0, 0.0);
  state.paused = true;
  state.muted = true;
  state.volume = 1.7;
  state.selected_audio_track = "a2";
  state.selected_subtitle_track = "s2";
  state.subtitle_delay = -1.25;
  state.interpolation_engine = "off";
  refresh_hud_playback(rig.app, state);
  EXPECT_EQ(*p.hud_position, 0.0);
  EXPECT_TRUE(*p.hud_paused);
  EXPECT_TRUE(*p.hud_muted);
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p.mute_button.get())));
  EXPECT_EQ(gtk_range_get_value(GTK_RANGE(p.volume_scale.get())), 1.0);
  EXPECT_EQ(active_id(p.audio_combo), "a2");
  EXPECT_EQ(active_id(p.subtitle_combo), "s2");
  EXPECT_EQ(gtk_spin_button_get_value(GTK_SPIN_BUTTON(p.subtitle_delay_spin.get())), -1.25);
  EXPECT_EQ(active_id(p.interpolation_combo), "off");
  // Duration 0 gives the range 0..1; the label keeps the true values.
  GtkAdjustment* seek = gtk_range_get_adjustment(GTK_RANGE(p.seek_scale.get()));
  EXPECT_EQ(gtk_adjustment_get_lower(seek), 0.0);
  EXPECT_EQ(gtk_adjustment_get_upper(seek), 1.0);
  EXPECT_EQ(gtk_adjustment_get_value(seek), 0.0);
  EXPECT_EQ(label_text(p.time_label), time_label_text(-3.0, 0.0));

  // No selected tracks: subtitles go off, the audio selector keeps its entry.
  state = playback(12.0, 5.0);
  // The lower end of the volume: -0.3 puts the slider at 0.
  state.volume = -0.3;
  state.interpolation_engine = "svp";
  refresh_hud_playback(rig.app, state);
  EXPECT_EQ(active_id(p.audio_combo), "a2");
  EXPECT_EQ(active_id(p.subtitle_combo), "__off__");
  EXPECT_EQ(gtk_range_get_value(GTK_RANGE(p.volume_scale.get())), 0.0);
  EXPECT_EQ(active_id(p.interpolation_combo), "svp");
  // Beyond the duration: the slider stands at the range's end.
  EXPECT_EQ(gtk_adjustment_get_upper(seek), 5.0);
  EXPECT_EQ(gtk_adjustment_get_value(seek), 5.0);
  // Only the slider is held at the duration; the cell keeps the reported 12.
  EXPECT_EQ(*p.hud_position, 12.0);
  EXPECT_EQ(label_text(p.time_label), time_label_text(12.0, 5.0));

  // While the seek bar is dragged its value is the user's.
  *p.seek_dragging = true;
  refresh_hud_playback(rig.app, playback(3.0, 60.0));
  // A drag freezes the value alone. The range still follows the new duration to 60, while the
  // value stays at the 5 of the refresh before.
  EXPECT_EQ(gtk_adjustment_get_upper(seek), 60.0);
  EXPECT_EQ(gtk_adjustment_get_value(seek), 5.0);
  *p.seek_dragging = false;
  // The same state once more: with the drag over, the slider takes the 3 it was refused.
  refresh_hud_playback(rig.app, playback(3.0, 60.0));
  EXPECT_EQ(gtk_adjustment_get_value(seek), 3.0);
}

TEST(NativeHudRefresh, JobsOfAnOlderGenerationChangeNothing) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  // Accepted events first, to give every later check a known value that a stale job would change.
  refresh_hud_playback(rig.app, playback(4.0, 60.0));
  refresh_track_selectors(rig.app, track_list({track("a1", "English")}, {track("s1", "Subs", true)}));
  // A refresh rewrites this label, so the marker text survives only if none got through.
  gtk_label_set_text(GTK_LABEL(p.time_label.get()), "untouched");

  // Differs from the accepted state in position, duration, speed and mute, so each of them would
  // show a leak.
  auto stale = playback(30.0, 90.0, 2.0);
  stale.generation = WindowRig::GENERATION - 1;
  stale.muted = true;
  refresh_hud_playback(rig.app, stale);
  // An empty list, if accepted, would leave no audio entry and only "Subtitles off".
  auto stale_tracks = track_list({}, {});
  stale_tracks.generation = WindowRig::GENERATION - 1;
  refresh_track_selectors(rig.app, stale_tracks);
  ev::SubtitleTrackAdded added;
  // One generation ahead rather than behind: the jobs need an exact match, not just one that is
  // recent enough.
  added.generation = WindowRig::GENERATION + 1;
  added.track = track("w1", "Whisper");
  add_subtitle_track_choice(rig.app, added);
  ev::SubtitleText text;
  text.generation = WindowRig::GENERATION - 1;
  text.lines = {"late"};
  show_subtitle_lines(rig.app, text);

  EXPECT_EQ(*p.hud_position, 4.0);
  EXPECT_EQ(*p.hud_speed, 1.0);
  EXPECT_FALSE(*p.hud_muted);
  EXPECT_EQ(label_text(p.time_label), "untouched");
  EXPECT_EQ(gtk_adjustment_get_upper(gtk_range_get_adjustment(GTK_RANGE(p.seek_scale.get()))), 60.0);
  EXPECT_EQ(entries(p.audio_combo), 1);
  // "Subtitles off" and "s1". The stale list would make it 1, the refused Whisper track 3.
  EXPECT_EQ(entries(p.subtitle_combo), 2);
  EXPECT_EQ(active_id(p.subtitle_combo), "s1");
  EXPECT_EQ(label_text(p.subtitle_label), "");
}

TEST(NativeHudRefresh, TrackListsFillTheSelectors) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;

  // No subtitle tracks: only "Subtitles off", active, and the subtitle controls insensitive.
  gtk_button_set_label(GTK_BUTTON(p.whisper_button.get()), "Generating…");
  // These lines leave the controls as an earlier video might: the button busy and disabled, the
  // delay at 2.5. The new track list has to reset all of it.
  gtk_widget_set_sensitive(p.whisper_button.widget(), FALSE);
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(p.subtitle_delay_spin.get()), 2.5);
  refresh_track_selectors(rig.app, track_list({track("a1", "English"), track("a2", "Commentary", true)}, {}));
  EXPECT_EQ(entries(p.audio_combo), 2);
  // The default flag wins over the order: "a1" comes first but "a2" is chosen.
  EXPECT_EQ(active_id(p.audio_combo), "a2");
  EXPECT_EQ(entries(p.subtitle_combo), 1);
  EXPECT_EQ(active_id(p.subtitle_combo), "__off__");
  EXPECT_STREQ(gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(p.subtitle_combo.get())), "Subtitles off");
  EXPECT_FALSE(sensitive(p.subtitle_combo));
  EXPECT_FALSE(sensitive(p.subtitle_delay_spin));
  EXPECT_EQ(gtk_spin_button_get_value(GTK_SPIN_BUTTON(p.subtitle_delay_spin.get())), 0.0);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(p.whisper_button.get())), "CC+");
  EXPECT_TRUE(sensitive(p.whisper_button));
  EXPECT_FALSE(*p.hud_refreshing);

  // The first default or forced subtitle track is chosen; without a default audio track, the first.
  refresh_track_selectors(rig.app, track_list({track("a1", "English"), track("a2", "French")},
                                              {track("s1", "English"), track("s2", "Forced", false, true),
                                               track("s3", "Default", true)}));
  EXPECT_EQ(active_id(p.audio_combo), "a1");
  // Index 0 is "Subtitles off", so 2 is "s2". It is only forced, yet it beats the default "s3"
  // because it comes earlier in the list.
  EXPECT_EQ(active_index(p.subtitle_combo), 2);
  EXPECT_TRUE(sensitive(p.subtitle_combo));
  EXPECT_TRUE(sensitive(p.subtitle_delay_spin));

  // No track to prefer: subtitles off; no audio tracks: an empty selector.
  refresh_track_selectors(rig.app, track_list({}, {track("s1", "English")}));
  EXPECT_EQ(entries(p.audio_combo), 0);
  // "s1" is neither default nor forced, so it is listed but not switched on.
  EXPECT_EQ(active_index(p.subtitle_combo), 0);

  // A track the Whisper job added becomes the active one.
  refresh_track_selectors(rig.app, track_list({}, {}));
  // Starts from the empty list above, where the selector and the delay are insensitive; adding the
  // track has to enable both.
  ev::SubtitleTrackAdded added;
  added.generation = WindowRig::GENERATION;
  added.track = track("whisper-1", "Whisper (en)");
  add_subtitle_track_choice(rig.app, added);
  EXPECT_EQ(entries(p.subtitle_combo), 2);
  EXPECT_EQ(active_id(p.subtitle_combo), "whisper-1");
  EXPECT_TRUE(sensitive(p.subtitle_combo));
  EXPECT_TRUE(sensitive(p.subtitle_delay_spin));
  EXPECT_FALSE(*p.hud_refreshing);
}

TEST(NativeHudRefresh, InterpolationSelectorFollowsTheEnginesAndTheSvpStatus) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  // `status` is empty when no SVP status is known. `active` is the expected id, "" when no entry
  // is active.
  struct Case {
    std::vector<std::string> engines;
    std::optional<std::string> status;
    int entries;
    std::string active;
    bool sensitive;
    std::string tooltip;
  };
  // "svp" is an entry, and the selector sensitive, only where the engines include it; naming "off"
  // adds no second "off". The two external statuses ask for "svp", other texts and no status fall
  // back to "off". In the fifth case the status asks for "svp" but there is no such entry, so
  // nothing is active. The tooltip is the status itself, or a fixed sentence without one.
  const Case cases[] = {
      {{"off"}, std::nullopt, 1, "off", false, "SVP runtime unavailable"},
      {{"off", "svp"}, std::string("active_external"), 2, "svp", true, "active_external"},
      {{"svp"}, std::string("selected_external"), 2, "svp", true, "selected_external"},
      {{"svp"}, std::string("missing"), 2, "off", true, "missing"},
      {{"off"}, std::string("active_external"), 1, "", false, "active_external"},
      {{"svp"}, std::string(""), 2, "off", true, ""},
  };
  for (const auto& c : cases) {
    refresh_interpolation_control(c.engines, c.status);
    EXPECT_EQ(entries(p.interpolation_combo), c.entries) << c.tooltip;
    EXPECT_EQ(active_id(p.interpolation_combo), c.active) << c.tooltip;
    EXPECT_EQ(sensitive(p.interpolation_combo), c.sensitive) << c.tooltip;
    EXPECT_EQ(tooltip(p.interpolation_combo), c.tooltip);
    EXPECT_FALSE(*p.hud_refreshing);
  }
  refresh_interpolation_control({"svp"}, std::nullopt);
  // The cases check ids; selecting the second entry by hand makes its visible text readable.
  gtk_combo_box_set_active(GTK_COMBO_BOX(p.interpolation_combo.get()), 1);
  EXPECT_STREQ(gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(p.interpolation_combo.get())), "SVP 60 fps");
}

TEST(NativeHudRefresh, SubtitleLinesShowJoinedAndNoLinesHideTheLabel) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  ev::SubtitleText text;
  text.generation = WindowRig::GENERATION;
  text.lines = {"First line", "Second line"};
  show_subtitle_lines(rig.app, text);
  EXPECT_EQ(label_text(p.subtitle_label), "First line\nSecond line");
  EXPECT_TRUE(visible(p.subtitle_label));
  // The same event again without lines, its generation still valid, so it is the lack of lines
  // that hides the label.
  text.lines.clear();
  show_subtitle_lines(rig.app, text);
  EXPECT_EQ(label_text(p.subtitle_label), "");
  EXPECT_FALSE(visible(p.subtitle_label));
}

TEST(NativeHudRefresh, JobsWithoutAPresentationDoNothing) {
  ASSERT_TRUE(test::gtk_ready());
  // WindowRig rather than HudRig, so nothing is attached.
  WindowRig rig;
  refresh_hud_playback(rig.app, playback(1.0, 2.0));
  refresh_interpolation_control({"svp"}, std::nullopt);
  refresh_track_selectors(rig.app, track_list({}, {}));
  show_status_text("status");
  // The jobs must not create a presentation either.
  EXPECT_EQ(current_presentation(), nullptr);
}

TEST(NativeHudRefresh, ScreenshotIsWrittenOnceAfterHalfASecond) {
  ASSERT_TRUE(test::gtk_ready());
  test::TempDir dir;
  const auto path = dir / "hud.png";
  // The variable is process-wide and turns the screenshot on, so the test unsets it again at its
  // end.
  ASSERT_EQ(::setenv("QUILLMARSH_NATIVE_HUD_SCREENSHOT", path.c_str(), 1), 0);
  HudRig rig;
  ASSERT_NO_FATAL_FAILURE(show_window(rig, 320, 180));
  GreyFrames frames(rig, 320, 180);
  // Without a drawn frame the screenshot would wait, and the missing file at 0.4999 would prove
  // nothing about the half second.
  ASSERT_TRUE(frames.draw(1));

  // Each refresh runs to its end before it returns, so the file's absence after it is final.
  refresh_hud_playback(rig.app, playback(0.4999, 10.0));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The mark itself counts: 0.5 writes, 0.4999 does not.
  refresh_hud_playback(rig.app, playback(0.5, 10.0));
  ASSERT_TRUE(std::filesystem::exists(path));
  GError* error = nullptr;
  // Loading the file shows that it is a complete picture, and its size that it covers the whole
  // window.
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_NE(shot, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(shot), 320);
  EXPECT_EQ(gdk_pixbuf_get_height(shot), 180);
  g_object_unref(shot);

  // With the file gone, a second screenshot would show as a new one. Both positions that follow
  // are past the mark.
  std::filesystem::remove(path);
  refresh_hud_playback(rig.app, playback(0.9, 10.0));
  refresh_hud_playback(rig.app, playback(5.0, 10.0));
  EXPECT_FALSE(std::filesystem::exists(path));
  ::unsetenv("QUILLMARSH_NATIVE_HUD_SCREENSHOT");
}

// The position passes the mark while the window is still to draw its first frame (a loaded main loop): the
// screenshot waits for the frame, and then shows it.
TEST(NativeHudRefresh, ScreenshotWaitsForTheFirstFrameDrawnIntoTheWindow) {
  ASSERT_TRUE(test::gtk_ready());
  test::TempDir dir;
  const auto path = dir / "hud.png";
  ASSERT_EQ(::setenv("QUILLMARSH_NATIVE_HUD_SCREENSHOT", path.c_str(), 1), 0);
  HudRig rig;
  ASSERT_NO_FATAL_FAILURE(show_window(rig, 320, 180));
  GreyFrames frames(rig, 320, 180);

  // Each position is past the mark and would write the file if time alone decided. The surface is
  // registered by now, but no frame of it has been drawn.
  for (const double position : {0.5, 0.75, 1.0, 2.0}) {
    refresh_hud_playback(rig.app, playback(position, 10.0));
    EXPECT_FALSE(std::filesystem::exists(path)) << "written at " << position << " s with no frame drawn";
  }
  // A frame of another video drawn into the window does not count for this one.
  *rig.p->frame_shown_generation = WindowRig::GENERATION - 1;
  // The record is set by hand in place of drawing another video's frame. The refresh must compare
  // generations, not just see that some frame was drawn.
  refresh_hud_playback(rig.app, playback(2.1, 10.0));
  EXPECT_FALSE(std::filesystem::exists(path));

  // A real draw puts the current generation into the record, so the next refresh may write.
  ASSERT_TRUE(frames.draw(1));
  refresh_hud_playback(rig.app, playback(2.25, 10.0));
  ASSERT_TRUE(std::filesystem::exists(path));
  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_NE(shot, nullptr) << (error ? error->message : "");
  // Above the controls, which cover the lower two thirds of so small a window.
  const Rgb seen = pixel(shot, 160, 25);
  // The file existing is not enough: the grey shows that the frame itself is in the picture.
  EXPECT_TRUE(grey(seen)) << "(" << seen.r << ", " << seen.g << ", " << seen.b << ")";
  g_object_unref(shot);
  ::unsetenv("QUILLMARSH_NATIVE_HUD_SCREENSHOT");
}

// Hiding the window drops its pictures: the screenshot then waits for the next frame drawn.
TEST(NativeHudRefresh, ScreenshotAfterTheWindowHidAndCameBackWaitsForANewFrame) {
  ASSERT_TRUE(test::gtk_ready());
  test::TempDir dir;
  const auto path = dir / "hud.png";
  ASSERT_EQ(::setenv("QUILLMARSH_NATIVE_HUD_SCREENSHOT", path.c_str(), 1), 0);
  HudRig rig;
  ASSERT_NO_FATAL_FAILURE(show_window(rig, 320, 180));
  GreyFrames frames(rig, 320, 180);
  // Drawn before hiding, so that there is a record for the hiding to undo.
  ASSERT_TRUE(frames.draw(1));
  ASSERT_TRUE(set_presentation_visible(false).ok());
  // Shown again before the refresh, so a missing file is due to the missing frame and not to a
  // hidden window.
  ASSERT_NO_FATAL_FAILURE(show_window(rig, 320, 180));

  refresh_hud_playback(rig.app, playback(1.0, 10.0));
  EXPECT_FALSE(std::filesystem::exists(path));
  // A new sequence, as the release of frame 1 was already consumed.
  ASSERT_TRUE(frames.draw(2));
  refresh_hud_playback(rig.app, playback(1.25, 10.0));
  EXPECT_TRUE(std::filesystem::exists(path));
  ::unsetenv("QUILLMARSH_NATIVE_HUD_SCREENSHOT");
}

TEST(NativeHudRefresh, FailedScreenshotIsLoggedAndTriedAgain) {
  ASSERT_TRUE(test::gtk_ready());
  test::TempDir dir;
  // The directory "missing" is never created, so writing the file has to fail.
  const auto unwritable = dir / "missing" / "hud.png";
  ASSERT_EQ(::setenv("QUILLMARSH_NATIVE_HUD_SCREENSHOT", unwritable.c_str(), 1), 0);
  HudRig rig;
  auto& p = *rig.p;

  // No GdkWindow yet (as though the window's record still named a drawn frame): nothing is written, and the
  // next refresh tries again.
  *p.frame_shown_generation = WindowRig::GENERATION;
  refresh_hud_playback(rig.app, playback(1.0, 10.0));
  ASSERT_NO_FATAL_FAILURE(show_window(rig, 200, 120));
  GreyFrames frames(rig, 200, 120);
  // A real frame in a mapped window, so that the next refresh gets as far as writing the file.
  ASSERT_TRUE(frames.draw(1));

  // Starts after the refresh without a window, so the single warning counted below belongs to the
  // failed write.
  test::LogCapture capture;
  refresh_hud_playback(rig.app, playback(1.0, 10.0));
  const auto warnings = capture.matching("[NativeVideo] Failed to capture native HUD screenshot: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, spdlog::level::warn);
  EXPECT_EQ(warnings[0].target, LOG_TARGET);
  // Longer than the prefix, so a reason follows it.
  EXPECT_GT(warnings[0].message.size(), std::string("[NativeVideo] Failed to capture native HUD screenshot: ").size());

  const auto path = dir / "hud.png";
  // Now a path that can be written. The refresh has to read the variable anew, and the failed
  // attempt must not have used up the one screenshot.
  ASSERT_EQ(::setenv("QUILLMARSH_NATIVE_HUD_SCREENSHOT", path.c_str(), 1), 0);
  refresh_hud_playback(rig.app, playback(1.1, 10.0));
  EXPECT_TRUE(std::filesystem::exists(path));
  ::unsetenv("QUILLMARSH_NATIVE_HUD_SCREENSHOT");
}

}  // namespace
}  // namespace quillmarsh::native_video::platform::linux
