// The HUD in real widgets: what each key and control sends on the runtime's command channel (the lines the
// helper would read), the page events, icons, clicks and swipes on the picture, the seek bar, the seek
// indicator's timing, auto-hide and the Whisper button.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "native_video/channel.h"
#include "native_video/commands/events.h"
#include "native_video/commands/hud_whisper.h"
#include "native_video/commands/runtime.h"
#include "native_video/commands/state.h"
#include "native_video/helper_commands.h"
#include "native_video/helper_session.h"
#include "native_video/platform/linux/hud_handlers.h"
#include "native_video/platform/linux/presentation.h"
#include "presentation/gtk_fixture.h"
#include "support/fake_shell.h"
#include "util/log.h"

namespace quillmarsh::native_video::platform::linux {
namespace {

using nlohmann::json;
namespace hp = helper_process;

// The warnings the HUD writes while a test runs.
class WarningSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under base_sink's mutex, the one spdlog holds while it calls sink_it_(),
  // so a line logged from another thread cannot change the vector during the copy.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here again would deadlock. The
  // bare payload is stored, without the pattern's time and level, which lets tests compare whole
  // messages.
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines_.emplace_back(message.payload.data(), message.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// A presentation built by hand around the HUD's controls, in a shown toplevel window, with a registered state
// whose runtime is a bare command channel that the test reads.
struct HudRig {
  // Declared first and so destroyed last of the members: the presentation's app handle holds a
  // plain pointer to it.
  test::FakeShell shell;
  std::shared_ptr<commands::NativeVideoState> state = std::make_shared<commands::NativeVideoState>();
  Receiver<hp::HelperSessionMessage> channel;
  std::shared_ptr<NativePresentation> p = std::make_shared<NativePresentation>();
  // GTK itself holds the reference to a toplevel window, so the destructor ends it with
  // gtk_widget_destroy() and not with an unref.
  GtkWidget* window = nullptr;
  std::shared_ptr<WarningSink> warnings = std::make_shared<WarningSink>();

  HudRig() {
    // Added before anything is built, so warnings from the construction are recorded too.
    util::log::add_sink(warnings);
    shell.state().manage(state);
    auto [sender, receiver] = make_channel<hp::HelperSessionMessage>();
    channel = std::move(receiver);
    // The runtime gets the sending end and an empty thread. No worker takes the messages, so they
    // wait in the channel until sent() reads them.
    state->runtime.with([&](std::optional<commands::NativeVideoRuntime>& runtime) {
      runtime.emplace(std::move(sender), std::thread());
    });

    p->app = commands::AppHandle{&shell};
    // The mode starts from last_display_mode(), which outlives a single rig. The destructor sets
    // it back to Fit, otherwise one test's mode would leak into the next.
    p->display_mode_cell = make_cell<NativeDisplayMode>(last_display_mode());
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 400);
    p->web_view = ObjectRef(gtk_event_box_new());
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), column);
    gtk_box_pack_start(GTK_BOX(column), p->web_view.widget(), FALSE, FALSE, 0);

    p->viewport_box = ObjectRef(gtk_event_box_new());
    GtkWidget* overlay = gtk_overlay_new();
    p->surface_event_box = ObjectRef(gtk_event_box_new());
    // The requested width is what the wait at the end of the constructor looks for, and click()
    // turns its share into pixels of the width really allotted.
    gtk_widget_set_size_request(p->surface_event_box.widget(), 500, 200);
    p->seek_indicator = ObjectRef(gtk_label_new(""));
    gtk_widget_set_name(p->seek_indicator.widget(), "native-video-seek-indicator");
    p->hud_box = ObjectRef(gtk_box_new(GTK_ORIENTATION_VERTICAL, 6));
    gtk_widget_set_name(p->hud_box.widget(), "native-video-hud");
    gtk_widget_set_valign(p->hud_box.widget(), GTK_ALIGN_END);

    // This call creates the controls that are packed into the two rows below, so it must come
    // first. The check is an EXPECT because gtest's ASSERT macros return from the function, which
    // a constructor does not allow.
    Status built = build_hud_controls(*p);
    EXPECT_TRUE(built.ok()) << built.error();
    GtkWidget* row1 = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(row1), p->seek_scale.widget(), TRUE, TRUE, 0);
    for (auto* w : {&p->time_label, &p->status_label, &p->diagnostics_label})
      gtk_box_pack_start(GTK_BOX(row1), w->widget(), FALSE, FALSE, 0);
    GtkWidget* row2 = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // The volume scale alone gets TRUE for expand and fill, so it takes the spare width of the row
    // while the other controls keep their natural size.
    for (auto* w : {&p->previous_button, &p->play_button, &p->next_button, &p->mute_button, &p->volume_scale,
                    &p->speed_combo, &p->interpolation_combo, &p->audio_combo, &p->subtitle_combo,
                    &p->subtitle_delay_spin, &p->whisper_button, &p->quality_badge, &p->speed_badge,
                    &p->display_mode_button, &p->fullscreen_button, &p->close_button})
      gtk_box_pack_start(GTK_BOX(row2), w->widget(), w == &p->volume_scale, w == &p->volume_scale, 0);
    gtk_box_pack_start(GTK_BOX(p->hud_box.widget()), row1, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(p->hud_box.widget()), row2, FALSE, FALSE, 0);

    // Handlers are connected once the controls, the viewport box that receives keys and the
    // surface box that receives clicks exist.
    connect_hud_handlers(p);
    gtk_container_add(GTK_CONTAINER(overlay), p->surface_event_box.widget());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), p->seek_indicator.widget());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), p->hud_box.widget());
    gtk_container_add(GTK_CONTAINER(p->viewport_box.widget()), overlay);
    gtk_box_pack_start(GTK_BOX(column), p->viewport_box.widget(), TRUE, TRUE, 0);
    start_hud_autohide(p);
    // Functions that take no presentation, such as apply_whisper_status(), depend on this stored
    // one. The destructor clears it again.
    store_presentation(p);

    // Show-all also reveals the seek indicator, so it is hidden again on the next line to start
    // the tests without one.
    gtk_widget_show_all(window);
    gtk_widget_hide(p->seek_indicator.widget());
    // Key and click events need the widgets' GDK windows, and clicks need a real width. Both come
    // about while the main loop runs, so the rig waits here. Afterwards the idle clock is
    // restarted and anything sent during construction is thrown away.
    EXPECT_TRUE(test::pump_until([&] {
      return gtk_widget_get_mapped(p->close_button.widget()) &&
             gtk_widget_get_allocated_width(p->surface_event_box.widget()) >= 500;
    }));
    *p->last_activity = Clock::now();
    (void)sent();
  }

  ~HudRig() {
    // The observers hold lambdas that refer to locals of the test, and those are already gone when
    // the rig is destroyed. They must be cleared before pump_pending() below can run another
    // timer.
    seek_indicator_timer_observer() = nullptr;
    hud_autohide_tick_observer() = nullptr;
    clear_presentation();
    last_display_mode() = NativeDisplayMode::Fit;
    // The rig gives up its reference before the window is destroyed, and the pump that follows
    // lets leftover main-loop work finish while the shell and the state still exist.
    p.reset();
    gtk_widget_destroy(window);
    test::pump_pending();
    util::log::remove_sink(warnings);
  }

  // The command lines sent since the last look, as the helper would read them.
  std::vector<json> sent() {
    std::vector<json> lines;
    for (;;) {
      // Alternative 0 holds a message; with the others there is nothing to read now, so the loop
      // ends. Each message read is used up, which is why a second call returns just what came
      // later.
      auto next = channel.try_recv();
      if (next.index() != 0) break;
      auto& message = std::get<0>(next);
      // Messages of other kinds are taken out of the channel and skipped. Encoding a command and
      // parsing it again compares what goes over the wire, not the C++ value.
      if (auto* command = std::get_if<hp::session_message::Command>(&message))
        lines.push_back(json::parse(hp::encode_helper_command(command->command)));
    }
    return lines;
  }

  // The page events (native-video-event) emitted so far.
  std::vector<json> page_events() {
    // Unlike sent(), this does not use up what it reads: each call returns the events since the
    // rig was built.
    std::vector<json> events;
    for (const auto& event : shell.events_named(commands::NATIVE_VIDEO_EVENT))
      events.push_back(event.text ? json::parse(*event.text) : event.payload);
    return events;
  }

  // Hands a made-up key press straight to the viewport box, so the test does not depend on which
  // window has the keyboard. The result is the handlers' answer: true when the HUD took the key.
  bool key(guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free() drops a reference to the event's window, so the event must be given one of
    // its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(p->viewport_box.widget())));
    event->key.keyval = keyval;
    event->key.state = modifiers;
    event->key.time = GDK_CURRENT_TIME;
    const bool handled = gtk_widget_event(p->viewport_box.widget(), event);
    gdk_event_free(event);
    return handled;
  }

  // Sends a made-up button event to the picture. The place is given as a share of the width, so a
  // test need not know how large the window came out: on a surface 1000 pixels wide, 0.2 is x =
  // 200.
  bool click(double share_of_width, GdkEventType type = GDK_BUTTON_PRESS, guint button = 1) {
    GtkWidget* surface = p->surface_event_box.widget();
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(surface)));
    event->button.button = button;
    event->button.x = share_of_width * gtk_widget_get_allocated_width(surface);
    event->button.y = 10;
    const bool handled = gtk_widget_event(surface, event);
    gdk_event_free(event);
    return handled;
  }

  // Emits the end of the drag on the gesture itself, without any pointer events. dx and dy are the
  // whole offset from where the drag began.
  void swipe(double dx, double dy) { g_signal_emit_by_name(p->surface_drag_gesture.get(), "drag-end", dx, dy); }

  // The whole line must match. A message that ends in changing text needs a prefix check of its
  // own, as in the icon test.
  bool has_warning(const std::string& text) {
    for (const auto& line : warnings->lines())
      if (line == text) return true;
    return false;
  }

  std::string indicator_text() { return gtk_label_get_text(GTK_LABEL(p->seek_indicator.widget())); }
  // This reads the widget's own flag, not its ancestors': a control inside a hidden HUD still
  // counts as visible.
  bool visible(const ObjectRef& widget) { return gtk_widget_get_visible(widget.widget()); }
};

// The lines the helper is expected to read. nlohmann::json turns the braces into an object because
// each inner list is a pair that starts with a string.
json seek(double position) { return {{"type", "seek"}, {"position", position}}; }
json speed(double value) { return {{"type", "set_speed"}, {"speed", value}}; }
json paused(bool value) { return {{"type", "set_paused"}, {"paused", value}}; }

TEST(NativeHudControls, KeysAndControlsSendTheirCommands) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  const auto ctrl = GDK_CONTROL_MASK;
  const auto shift = GDK_SHIFT_MASK;
  // Gives an empty text while the badge is hidden, so comparing with "1.25×" checks both its text
  // and that it is showing.
  auto badge = [&] { return rig.visible(p.speed_badge) ? gtk_label_get_text(GTK_LABEL(p.speed_badge.widget())) : ""; };
  // The refreshing flag is raised while the track is added, so filling the combo cannot be taken
  // for a choice of the user and sent.
  auto with_subtitle_track = [&] {
    *p.hud_refreshing = true;
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(p.subtitle_combo.widget()), "s1", "English");
    *p.hud_refreshing = false;
  };

  // One line of the table. setup prepares the state, act does what the user would do, expected
  // lists the commands in order, and check looks at the widgets afterwards. Any of the functions
  // but act may be left empty.
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::function<void()> act;
    std::vector<json> expected;
    std::function<void()> check;
  };
  // The rows share one rig and run in order, so each sets the state it depends on. Speed moves by
  // 0.25 within 0.25 to 4.0: 3.9 + 0.25 = 4.15 is cut to 4.0, and a press at the limit sends 4.0
  // again. A seek does not move hud_position itself, so the three Right presses all count from
  // 10.0 and give 15, 11 and 40.
  const std::vector<Row> rows = {
      {"space", [&] { *p.hud_paused = false; }, [&] { EXPECT_TRUE(rig.key(GDK_KEY_space)); }, {paused(true)}, {}},
      {"space while paused", [&] { *p.hud_paused = true; }, [&] { rig.key(GDK_KEY_space); }, {paused(false)}, {}},
      {"plus", [&] { *p.hud_speed = 1.0; }, [&] { rig.key(GDK_KEY_plus); }, {speed(1.25)},
       [&] { EXPECT_EQ(badge(), std::string("1.25\u00d7")); }},
      {"equal and bracketright", [&] { *p.hud_speed = 1.0; },
       [&] { rig.key(GDK_KEY_equal), rig.key(GDK_KEY_bracketright); }, {speed(1.25), speed(1.5)},
       [&] { EXPECT_EQ(badge(), std::string("1.50\u00d7")); }},
      {"plus from 3.9 stays at 4.0", [&] { *p.hud_speed = 3.9; },
       [&] { rig.key(GDK_KEY_plus), rig.key(GDK_KEY_plus); }, {speed(4.0), speed(4.0)},
       [&] { EXPECT_EQ(*p.hud_speed, 4.0); }},
      {"minus from 0.4 stays at 0.25", [&] { *p.hud_speed = 0.4; },
       [&] { rig.key(GDK_KEY_minus), rig.key(GDK_KEY_bracketleft); }, {speed(0.25), speed(0.25)},
       [&] { EXPECT_EQ(badge(), std::string("0.25\u00d7")); }},
      {"plus from 0.75 shows 1.00", [&] { *p.hud_speed = 0.75; }, [&] { rig.key(GDK_KEY_plus); }, {speed(1.0)},
       [&] { EXPECT_EQ(badge(), std::string("1.00\u00d7")); }},
      {"BackSpace", [&] { *p.hud_speed = 2.0; }, [&] { rig.key(GDK_KEY_BackSpace); }, {speed(1.0)},
       [&] {
         // The reset to 1.0 hides the badge, whereas stepping up to 1.0 from 0.75 in the row
         // before leaves "1.00×" showing.
         EXPECT_FALSE(rig.visible(p.speed_badge));
         EXPECT_EQ(*p.hud_speed, 1.0);
       }},
      {"speed combo 1.5x then 1x", {},
       [&] {
         // Index 2 is 1.5x and index 1 is 1x. GTK reports a change just when the active entry
         // really changes, so the row leaves 1x before it returns to it.
         gtk_combo_box_set_active(GTK_COMBO_BOX(p.speed_combo.widget()), 2);
         EXPECT_EQ(badge(), std::string("1.50\u00d7"));
         gtk_combo_box_set_active(GTK_COMBO_BOX(p.speed_combo.widget()), 1);
       },
       {speed(1.5), speed(1.0)},
       [&] {
         EXPECT_FALSE(rig.visible(p.speed_badge));
         EXPECT_EQ(*p.hud_speed, 1.0);
       }},
      {"E steps one frame", [&] { *p.hud_position = 12.0; }, [&] { rig.key(GDK_KEY_e); }, {seek(12.0 + 1.0 / 60.0)},
       {}},
      {"M", [&] { *p.hud_muted = false; }, [&] { rig.key(GDK_KEY_M); },
       {json{{"type", "set_muted"}, {"muted", true}}}, {}},
      {"Left at 3.0 clamps to 0", [&] { *p.hud_position = 3.0; }, [&] { rig.key(GDK_KEY_Left); }, {seek(0.0)}, {}},
      {"Shift+Left", [&] { *p.hud_position = 3.0; }, [&] { rig.key(GDK_KEY_Left, shift); }, {seek(2.0)}, {}},
      {"Control+Left", [&] { *p.hud_position = 100.0; }, [&] { rig.key(GDK_KEY_Left, ctrl); }, {seek(70.0)}, {}},
      {"Control+Shift+Left", [&] { *p.hud_position = 100.0; },
       [&] { rig.key(GDK_KEY_Left, GdkModifierType(ctrl | shift)); }, {seek(70.0)}, {}},
      {"Right, Shift+Right, Control+Right", [&] { *p.hud_position = 10.0; },
       [&] { rig.key(GDK_KEY_Right), rig.key(GDK_KEY_Right, shift), rig.key(GDK_KEY_Right, ctrl); },
       {seek(15.0), seek(11.0), seek(40.0)}, {}},
      {"Down then Up through the volume scale",
       [&] { gtk_range_set_value(GTK_RANGE(p.volume_scale.widget()), 1.0); },
       [&] {
         rig.key(GDK_KEY_Up);  // already at 1.0: the scale does not change
         // The scale moves by 0.05 a press and its own change handler sends the command, which is
         // why Up at the top sends nothing: two steps down and one up send about 0.95, 0.90 and
         // 0.95.
         rig.key(GDK_KEY_Down);
         rig.key(GDK_KEY_Down);
         rig.key(GDK_KEY_Up);
       },
       // The scale keeps the sums as they come, unrounded.
       {json{{"type", "set_volume"}, {"volume", 1.0 - 0.05}},
        json{{"type", "set_volume"}, {"volume", 1.0 - 0.05 - 0.05}},
        json{{"type", "set_volume"}, {"volume", 1.0 - 0.05 - 0.05 + 0.05}}},
       {}},
      {"C turns a subtitle track on, then off through the combo", with_subtitle_track,
       [&] { rig.key(GDK_KEY_c), rig.key(GDK_KEY_C); },
       {json{{"type", "select_subtitle_track"}, {"track_id", "s1"}},
        json{{"type", "select_subtitle_track"}, {"track_id", nullptr}}},
       [&] {
         // The key works through the combo, so the widget must agree with the null track that was
         // sent.
         EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(p.subtitle_combo.widget())), "__off__");
       }},
      {"I hides and shows the diagnostics", {},
       [&] {
         // The label starts out visible, so the first press has to hide it. Both presses stay
         // inside the window, and the row expects no command.
         EXPECT_TRUE(rig.visible(p.diagnostics_label));
         EXPECT_TRUE(rig.key(GDK_KEY_i));
         EXPECT_FALSE(rig.visible(p.diagnostics_label));
         EXPECT_TRUE(rig.key(GDK_KEY_I));
       },
       {}, [&] { EXPECT_TRUE(rig.visible(p.diagnostics_label)); }},
      {"other keys are not the HUD's", {}, [&] { EXPECT_FALSE(rig.key(GDK_KEY_q)); }, {}, {}},
      {"play button", [&] { *p.hud_paused = false; }, [&] { gtk_button_clicked(GTK_BUTTON(p.play_button.widget())); },
       {paused(true)}, {}},
      {"mute button asks and shows only what is confirmed", [&] { *p.hud_muted = false; },
       [&] { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p.mute_button.widget()), TRUE); },
       {json{{"type", "set_muted"}, {"muted", true}}},
       [&] { EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p.mute_button.widget()))); }},
      {"subtitle delay", {}, [&] { gtk_spin_button_set_value(GTK_SPIN_BUTTON(p.subtitle_delay_spin.widget()), -0.5); },
       {json{{"type", "set_subtitle_delay"}, {"seconds", -0.5}}}, {}},
      {"audio track",
       [&] {
         *p.hud_refreshing = true;
         gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(p.audio_combo.widget()), "a2", "Commentary");
         *p.hud_refreshing = false;
       },
       [&] { gtk_combo_box_set_active_id(GTK_COMBO_BOX(p.audio_combo.widget()), "a2"); },
       {json{{"type", "select_audio_track"}, {"track_id", "a2"}}}, {}},
      {"interpolation engines",
       [&] {
         *p.hud_refreshing = true;
         gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(p.interpolation_combo.widget()), "svp", "SVP");
         *p.hud_refreshing = false;
       },
       [&] {
         // An engine is sent with the "balanced" preset, while "off" carries a null one. The
         // target of 60 frames goes along in both cases.
         gtk_combo_box_set_active_id(GTK_COMBO_BOX(p.interpolation_combo.widget()), "svp");
         gtk_combo_box_set_active_id(GTK_COMBO_BOX(p.interpolation_combo.widget()), "off");
       },
       {json{{"type", "set_interpolation"}, {"engine", "svp"}, {"preset", "balanced"}, {"target_fps", 60}},
        json{{"type", "set_interpolation"}, {"engine", "off"}, {"preset", nullptr}, {"target_fps", 60}}},
       {}},
      {"a refresh suppresses every handler that checks it", [&] { *p.hud_refreshing = true; },
       [&] {
         // Each line would send a command if the flag were down. The entries are added before they
         // are chosen, because GTK ignores an id that is not in the list.
         gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p.mute_button.widget()), TRUE);
         gtk_range_set_value(GTK_RANGE(p.volume_scale.widget()), 0.3);
         gtk_combo_box_set_active(GTK_COMBO_BOX(p.speed_combo.widget()), 3);
         gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(p.subtitle_combo.widget()), "s9", "Other");
         gtk_combo_box_set_active_id(GTK_COMBO_BOX(p.subtitle_combo.widget()), "s9");
         gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(p.audio_combo.widget()), "a9", "Other");
         gtk_combo_box_set_active_id(GTK_COMBO_BOX(p.audio_combo.widget()), "a9");
         gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(p.interpolation_combo.widget()), "x", "X");
         gtk_combo_box_set_active_id(GTK_COMBO_BOX(p.interpolation_combo.widget()), "x");
         gtk_spin_button_set_value(GTK_SPIN_BUTTON(p.subtitle_delay_spin.widget()), 2.0);
         // The "change-value" signal returns a gboolean, so the emission needs a place to write it
         // even though the row does not look at it.
         gboolean ignored = FALSE;
         g_signal_emit_by_name(p.seek_scale.widget(), "change-value", GTK_SCROLL_JUMP, 0.5, &ignored);
         *p.hud_refreshing = false;
       },
       {},
       [&] {
         // The combo moved to another entry, but its handler did nothing: the speed is still the
         // 1.0 left by the speed combo row.
         EXPECT_EQ(*p.hud_speed, 1.0);
         EXPECT_FALSE(rig.visible(p.speed_badge));
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Setting up can itself send commands, for instance when the volume is put back to 1.0. The
    // channel is therefore emptied after the setup and before the act. Calling an empty
    // std::function would throw, hence the test for one.
    if (row.setup) row.setup();
    (void)rig.sent();
    row.act();
    // Both sides are wrapped as JSON arrays, so number and order of the commands count, and a
    // failure prints them as text.
    EXPECT_EQ(json(rig.sent()), json(row.expected));
    if (row.check) row.check();
  }
}

TEST(NativeHudControls, PageEventsCarryTheCurrentGeneration) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  // A generation set apart from the default shows that the events read the state's current value
  // at the time of the click.
  commands::set_generation_for_testing(*rig.state, 7);
  gtk_button_clicked(GTK_BUTTON(rig.p->previous_button.widget()));
  gtk_button_clicked(GTK_BUTTON(rig.p->next_button.widget()));
  gtk_button_clicked(GTK_BUTTON(rig.p->close_button.widget()));
  // Escape must give the same event as the close button, so the list below ends with two equal
  // entries.
  EXPECT_TRUE(rig.key(GDK_KEY_Escape));
  EXPECT_EQ(json(rig.page_events()), json(std::vector<json>{
                                         {{"type", "navigate_previous"}, {"generation", 7}},
                                         {{"type", "navigate_next"}, {"generation", 7}},
                                         {{"type", "close_requested"}, {"generation", 7}},
                                         {{"type", "close_requested"}, {"generation", 7}},
                                     }));
  // These requests go to the page alone; nothing may reach the helper.
  EXPECT_TRUE(rig.sent().empty());
}

TEST(NativeHudControls, DisplayModeButtonCyclesAndStores) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  GtkWidget* button = rig.p->display_mode_button.widget();
  // GTK returns a newly allocated string, or null when there is no tooltip. The copy lets it be
  // freed here in both cases.
  auto tooltip = [&] {
    gchar* text = gtk_widget_get_tooltip_text(button);
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
  };
  EXPECT_EQ(tooltip(), "Display mode: Fit");
  // Three clicks come back to Fit. Each one must change the tooltip, the presentation's own cell
  // and the remembered mode together, as the next window starts from the remembered one.
  for (auto [mode, text] : {std::pair{NativeDisplayMode::Fill, "Display mode: Fill"},
                            std::pair{NativeDisplayMode::Original, "Display mode: Original"},
                            std::pair{NativeDisplayMode::Fit, "Display mode: Fit"}}) {
    gtk_button_clicked(GTK_BUTTON(button));
    EXPECT_EQ(tooltip(), text);
    EXPECT_EQ(*rig.p->display_mode_cell, mode);
    EXPECT_EQ(last_display_mode(), mode);
  }
  // The display mode is a matter of the window, so the helper hears nothing of it.
  EXPECT_TRUE(rig.sent().empty());
}

TEST(NativeHudControls, RefusedCommandIsLoggedAndDropped) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  // Without a runtime there is no channel to send on. The key press must then end in a warning and
  // not in a crash or a queued command.
  rig.state->runtime.with([](std::optional<commands::NativeVideoRuntime>& runtime) { runtime.reset(); });
  rig.key(GDK_KEY_space);
  EXPECT_TRUE(rig.has_warning("[NativeVideo] HUD control ignored: native video runtime is not running"));
}

TEST(NativeHudControls, FullscreenTogglesTheToplevel) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  // Asks the GDK window for its real state. That follows the request with a delay, so it is waited
  // for, while hud_fullscreen changes at once and is checked directly.
  auto fullscreen = [&] {
    GdkWindow* window = gtk_widget_get_window(rig.window);
    return (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  };
  gtk_button_clicked(GTK_BUTTON(rig.p->fullscreen_button.widget()));
  EXPECT_TRUE(*rig.p->hud_fullscreen);
  EXPECT_TRUE(test::pump_until(fullscreen));
  EXPECT_TRUE(rig.key(GDK_KEY_f));
  EXPECT_FALSE(*rig.p->hud_fullscreen);
  EXPECT_TRUE(test::pump_until([&] { return !fullscreen(); }));
  // A double click on the picture toggles it too.
  EXPECT_TRUE(rig.click(0.5, GDK_2BUTTON_PRESS));
  EXPECT_TRUE(*rig.p->hud_fullscreen);
  // Neither the button, the key nor the double click may send a command; the double click in
  // particular must not pause the video.
  EXPECT_TRUE(rig.sent().empty());
}

TEST(NativeHudIcons, EveryIconDecodesAt18Pixels) {
  ASSERT_TRUE(test::gtk_ready());
  for (auto [path, even_odd] :
       {std::pair{hud_icons::PREVIOUS, false}, std::pair{hud_icons::PAUSE, false}, std::pair{hud_icons::PLAY, false},
        std::pair{hud_icons::NEXT, false}, std::pair{hud_icons::VOLUME, false}, std::pair{hud_icons::DISPLAY, true},
        std::pair{hud_icons::FULLSCREEN, false}, std::pair{hud_icons::CLOSE, false}}) {
    // The paths are drawn in a 24 by 24 view box and must come out scaled to 18 pixels. The
    // display icon alone asks for the even-odd fill rule.
    auto image = load_hud_icon(hud_icons::svg(path, even_odd));
    ASSERT_TRUE(image.ok()) << image.error();
    // A new widget carries a floating reference. Sinking it makes the test the owner, so the unref
    // at the end of the loop frees the image.
    g_object_ref_sink(image.value());
    GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(image.value()));
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 18);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 18);
    g_object_unref(image.value());
  }
  // Pins the whole text around a path, with the fill-rule attribute that the second argument adds.
  EXPECT_EQ(hud_icons::svg("M0 0h1", true),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path fill=\"white\" "
            "fill-rule=\"evenodd\" d=\"M0 0h1\"/></svg>");
}

TEST(NativeHudIcons, BrokenSvgGivesTheLoadersError) {
  ASSERT_TRUE(test::gtk_ready());
  // Cut off in the middle of an attribute, so it begins like a proper SVG and fails when parsed to
  // its end.
  auto image = load_hud_icon("<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=");
  ASSERT_FALSE(image.ok());
  // The SVG loader takes the bytes as they come and parses them when the loader is closed.
  EXPECT_TRUE(image.error().starts_with("failed to finish native HUD icon: XML parse error")) << image.error();

  // The icon's error is passed on: no button comes back without its picture.
  auto button = make_icon_button("not an svg at all", "Tip");
  EXPECT_FALSE(button.ok());
}

TEST(NativeHudIcons, PlayButtonIconSwapsAndKeepsTheOldOneOnError) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  GtkWidget* button = rig.p->play_button.widget();
  GtkWidget* before = gtk_button_get_image(GTK_BUTTON(button));
  set_hud_button_icon(button, hud_icons::svg(hud_icons::PLAY));
  GtkWidget* after = gtk_button_get_image(GTK_BUTTON(button));
  EXPECT_NE(after, before);
  // A failed load must leave the button as it was, so the image is compared with the one from the
  // successful swap.
  set_hud_button_icon(button, "<svg");
  EXPECT_EQ(gtk_button_get_image(GTK_BUTTON(button)), after);
  // The warning ends with the loader's own message, so just its fixed beginning is compared.
  bool warned = false;
  for (const auto& line : rig.warnings->lines())
    warned = warned || line.starts_with("[NativeVideo] Failed to update HUD icon: failed to");
  EXPECT_TRUE(warned);
}

TEST(NativeHudControls, BuildGivesEveryControlItsFirstState) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  // A copy is returned so that GTK's string can be freed; a widget without a tooltip gives an
  // empty text and fails the comparison.
  auto tooltip = [](const ObjectRef& w) {
    gchar* text = gtk_widget_get_tooltip_text(w.widget());
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
  };
  EXPECT_EQ(tooltip(p.previous_button), "Previous");
  EXPECT_EQ(tooltip(p.play_button), "Pause / Play (Space)");
  EXPECT_EQ(tooltip(p.next_button), "Next");
  EXPECT_EQ(tooltip(p.mute_button), "Mute / Unmute (M)");
  EXPECT_EQ(tooltip(p.audio_combo), "Native audio track switching is not available yet");
  EXPECT_EQ(tooltip(p.subtitle_combo), "Subtitle track");
  EXPECT_EQ(tooltip(p.subtitle_delay_spin), "Subtitle delay in seconds");
  EXPECT_EQ(tooltip(p.whisper_button), "Generate durable Whisper subtitles");
  EXPECT_EQ(tooltip(p.fullscreen_button), "Fullscreen (F)");
  EXPECT_EQ(tooltip(p.close_button), "Close (Esc)");
  for (auto* button : {&p.previous_button, &p.play_button, &p.next_button, &p.mute_button, &p.display_mode_button,
                       &p.fullscreen_button, &p.close_button}) {
    EXPECT_TRUE(GTK_IS_IMAGE(gtk_button_get_image(GTK_BUTTON(button->widget()))));
    // GTK 3 can hide the images of buttons by a desktop setting. These buttons have no other face,
    // so each must ask for its image to be shown regardless.
    EXPECT_TRUE(gtk_button_get_always_show_image(GTK_BUTTON(button->widget())));
  }
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(p.mute_button.widget())));
  EXPECT_EQ(gtk_range_get_value(GTK_RANGE(p.volume_scale.widget())), 1.0);
  EXPECT_EQ(gtk_range_get_value(GTK_RANGE(p.seek_scale.widget())), 0.0);
  // The time is shown by the label beside the bar, so the scale must not draw its raw value as
  // well.
  EXPECT_FALSE(gtk_scale_get_draw_value(GTK_SCALE(p.seek_scale.widget())));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(p.time_label.widget())), "0:00 / 0:00");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(p.diagnostics_label.widget())), "GPU -- fps");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(p.quality_badge.widget())), "Original");
  EXPECT_STREQ(gtk_widget_get_name(p.status_label.widget()), "native-video-status");
  EXPECT_STREQ(gtk_widget_get_name(p.speed_badge.widget()), "native-video-speed-badge");
  EXPECT_STREQ(gtk_widget_get_name(p.quality_badge.widget()), "native-video-quality-badge");
  EXPECT_STREQ(gtk_widget_get_name(p.diagnostics_label.widget()), "native-video-diagnostics");
  // A show-all of the HUD leaves the status and the badge hidden.
  EXPECT_FALSE(rig.visible(p.status_label));
  // The rig has run show-all on the whole window by now, so this holds only if the badge is exempt
  // from it.
  EXPECT_FALSE(rig.visible(p.speed_badge));
  EXPECT_TRUE(rig.visible(p.diagnostics_label));
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(p.speed_combo.widget())), 1);
  // The returned text is a fresh allocation and is freed two lines below.
  gchar* speed_text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(p.speed_combo.widget()));
  EXPECT_STREQ(speed_text, "1\u00d7");
  g_free(speed_text);
  EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(p.audio_combo.widget())), "default");
  EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(p.subtitle_combo.widget())), "__off__");
  EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(p.interpolation_combo.widget())), "off");
  // These start greyed out. That stops a user's input but not calls from code, which is how the
  // command table can still drive them.
  for (auto* w : {&p.audio_combo, &p.subtitle_combo, &p.subtitle_delay_spin, &p.interpolation_combo})
    EXPECT_FALSE(gtk_widget_get_sensitive(w->widget()));
  EXPECT_TRUE(gtk_widget_get_sensitive(p.whisper_button.widget()));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(p.whisper_button.widget())), "CC+");
  EXPECT_EQ(gtk_spin_button_get_value(GTK_SPIN_BUTTON(p.subtitle_delay_spin.widget())), 0.0);
}

TEST(NativeHudPicture, ClicksSeekOrPause) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  struct Case {
    double share;
    double position;
    bool paused;
    const char* indicator;
    json command;
  };
  // Going back from 25 gives 15, and from 4 it stops at 0 although the indicator still says ten
  // seconds. In the middle the indicator names the action taken, so a playing video shows "Pause".
  // The minus is the typographic sign, not a hyphen.
  for (const Case& c : {Case{0.2, 25.0, false, "\u221210s", seek(15.0)}, Case{0.2, 4.0, false, "\u221210s", seek(0.0)},
                        Case{0.5, 25.0, false, "Pause", paused(true)}, Case{0.5, 25.0, true, "Play", paused(false)},
                        Case{0.8, 25.0, false, "+10s", seek(35.0)}}) {
    SCOPED_TRACE(c.indicator);
    *p.hud_position = c.position;
    *p.hud_paused = c.paused;
    EXPECT_TRUE(rig.click(c.share));
    EXPECT_EQ(rig.indicator_text(), c.indicator);
    EXPECT_TRUE(rig.visible(p.seek_indicator));
    EXPECT_EQ(json(rig.sent()), json(std::vector<json>{c.command}));
  }
  // Only the primary button; a triple click counts as one press.
  EXPECT_FALSE(rig.click(0.5, GDK_BUTTON_PRESS, 3));
  EXPECT_TRUE(rig.sent().empty());
  *p.hud_paused = false;
  EXPECT_TRUE(rig.click(0.5, GDK_3BUTTON_PRESS));
  EXPECT_EQ(json(rig.sent()), json(std::vector<json>{paused(true)}));
}

TEST(NativeHudPicture, SwipesSeekAndShowTheHud) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  struct Case {
    double dx, dy, position;
    std::vector<json> commands;
    const char* indicator;  // empty: none shown
  };
  // At 0.2 seconds a pixel, 100 pixels add 20 to the position of 50. The last row asks for -50
  // from 30: the seek stops at 0 while the indicator shows the full step. The first two rows are
  // too short or too slanted to seek.
  const std::vector<Case> cases = {
      {19, 0, 50.0, {}, ""},
      {30, 25, 50.0, {}, ""},
      {100, 0, 50.0, {seek(70.0)}, "+20s"},
      {-35, 0, 50.0, {seek(43.0)}, "-7s"},
      {-250, 10, 30.0, {seek(0.0)}, "-50s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    // The HUD and the indicator are put back to a hidden, empty state before each swipe, or the
    // row before would answer for this one.
    gtk_widget_hide(p.hud_box.widget());
    gtk_widget_hide(p.seek_indicator.widget());
    gtk_label_set_text(GTK_LABEL(p.seek_indicator.widget()), "");
    *p.hud_position = c.position;
    const auto before = Clock::now();
    rig.swipe(c.dx, c.dy);
    // Even a drag that is no seek shows the HUD and counts as activity.
    EXPECT_TRUE(rig.visible(p.hud_box));
    EXPECT_GE(*p.last_activity, before);
    EXPECT_EQ(json(rig.sent()), json(c.commands));
    EXPECT_EQ(rig.indicator_text(), c.indicator);
    EXPECT_EQ(rig.visible(p.seek_indicator), *c.indicator != '\0');
  }
}

TEST(NativeHudSeekBar, PointerDragSeeksOnceAtRelease) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  GtkWidget* scale = p.seek_scale.widget();
  // Widened so that the values below lie inside the range and are not cut off by GTK.
  gtk_range_set_range(GTK_RANGE(scale), 0.0, 600.0);
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.button = 1;
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.button = 1;
  // Set to TRUE beforehand, so the FALSE expected after each emission must come from the handlers.
  // FALSE matters, because it lets GTK's own handling of the slider go on.
  gboolean handled = TRUE;

  g_signal_emit_by_name(scale, "button-press-event", press, &handled);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(*p.seek_dragging);
  // While the pointer is down the changes move the slider but send nothing, which spares the
  // helper a seek for each step of the drag.
  for (double value : {100.0, 200.0, 247.0}) {
    g_signal_emit_by_name(scale, "change-value", GTK_SCROLL_JUMP, value, &handled);
    EXPECT_FALSE(handled);
  }
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(gtk_range_get_value(GTK_RANGE(scale)), 247.0);  // GTK still moved the slider
  handled = TRUE;
  g_signal_emit_by_name(scale, "button-release-event", release, &handled);
  EXPECT_FALSE(handled);
  EXPECT_FALSE(*p.seek_dragging);
  // One seek for the whole drag, to the last place the slider reached.
  EXPECT_EQ(json(rig.sent()), json(std::vector<json>{seek(247.0)}));

  // Keyboard and scroll changes seek at once.
  g_signal_emit_by_name(scale, "change-value", GTK_SCROLL_STEP_FORWARD, 300.0, &handled);
  // No drag is under way now, so the same signal sends its value directly.
  EXPECT_EQ(json(rig.sent()), json(std::vector<json>{seek(300.0)}));
  gdk_event_free(press);
  gdk_event_free(release);
}

TEST(NativeHudSeekBar, TouchDragMovesTheSliderAndSeeksAtItsEnd) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  GtkWidget* scale = p.seek_scale.widget();
  gtk_range_set_range(GTK_RANGE(scale), 0.0, 100.0);
  gtk_range_set_value(GTK_RANGE(scale), 40.0);
  const int width = gtk_widget_get_allocated_width(scale);
  // The offsets below are fractions of this width, so a bar that has not been laid out would make
  // them meaningless.
  ASSERT_GT(width, 1);
  g_signal_emit_by_name(p.seek_drag_gesture.get(), "drag-begin", 5.0, 5.0);
  EXPECT_TRUE(*p.seek_dragging);
  // The slider's value at the start is kept, and each update adds its offset to this one, not to
  // the value before.
  EXPECT_EQ(*p.seek_drag_start, 40.0);
  // A quarter of the width is a quarter of the range: 40 + 25 = 65.
  g_signal_emit_by_name(p.seek_drag_gesture.get(), "drag-update", width / 4.0, 0.0);
  EXPECT_DOUBLE_EQ(gtk_range_get_value(GTK_RANGE(scale)), 65.0);
  g_signal_emit_by_name(p.seek_drag_gesture.get(), "drag-update", double(width), 0.0);
  EXPECT_DOUBLE_EQ(gtk_range_get_value(GTK_RANGE(scale)), 100.0);  // clamped to the upper bound
  // 40 - 100 lies below the range and stops at 0. The slider was at 100 just before, so measuring
  // from there would also give 0; the next update tells the two apart.
  g_signal_emit_by_name(p.seek_drag_gesture.get(), "drag-update", -double(width), 0.0);
  EXPECT_DOUBLE_EQ(gtk_range_get_value(GTK_RANGE(scale)), 0.0);
  EXPECT_TRUE(rig.sent().empty());
  // A tenth of the width from the start of the drag gives 40 + 10 = 50, although the slider stood
  // at 0. The end of the drag then sends that value.
  g_signal_emit_by_name(p.seek_drag_gesture.get(), "drag-update", width / 10.0, 0.0);
  g_signal_emit_by_name(p.seek_drag_gesture.get(), "drag-end", width / 10.0, 0.0);
  EXPECT_FALSE(*p.seek_dragging);
  EXPECT_EQ(json(rig.sent()), json(std::vector<json>{seek(50.0)}));
}

TEST(NativeHudIndicator, NewerTextStaysForItsOwnTime) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  struct Fired {
    std::string text;
    bool hid;
    bool label_visible;
    Clock::time_point at;
  };
  std::vector<Fired> fired;
  // Called when an indicator timer has done its work, with the text it was started for and whether
  // it hid the label. The label's state is read at that moment, since it may change later.
  seek_indicator_timer_observer() = [&](const std::string& text, bool hid) {
    fired.push_back({text, hid, rig.visible(p.seek_indicator), Clock::now()});
  };

  const auto first = Clock::now();
  show_seek_indicator(p, "+10s");
  // Lets 300 ms pass with the main loop running, so the second text comes while the first timer,
  // due after 600 ms, is still waiting.
  ASSERT_TRUE(test::pump_until([&] { return Clock::now() >= first + std::chrono::milliseconds(300); }));
  const auto second = Clock::now();
  show_seek_indicator(p, "\u221210s");
  // The first timer finds another text than its own and leaves the label up; the second, due 600
  // ms after its own start, takes it down.
  ASSERT_TRUE(test::pump_until([&] { return fired.size() == 2; }));
  EXPECT_EQ(fired[0].text, "+10s");
  EXPECT_FALSE(fired[0].hid);
  EXPECT_TRUE(fired[0].label_visible);  // the first timer found the newer text and left it up
  EXPECT_GE(fired[0].at, first + std::chrono::milliseconds(600));
  EXPECT_EQ(fired[1].text, "\u221210s");
  EXPECT_TRUE(fired[1].hid);
  EXPECT_FALSE(fired[1].label_visible);
  EXPECT_GE(fired[1].at, second + std::chrono::milliseconds(600));
  EXPECT_FALSE(rig.visible(p.seek_indicator));
}

// A timer knows its text by comparison alone. With the same text shown twice the first timer sees
// a match and hides the label, about 300 ms after the second call and not 600.
TEST(NativeHudIndicator, EqualTextsAreHiddenByTheFirstTimer) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  std::vector<std::pair<bool, bool>> fired;  // (hid, label visible afterwards)
  seek_indicator_timer_observer() = [&](const std::string&, bool hid) {
    fired.emplace_back(hid, rig.visible(p.seek_indicator));
  };
  const auto first = Clock::now();
  show_seek_indicator(p, "Pause");
  ASSERT_TRUE(test::pump_until([&] { return Clock::now() >= first + std::chrono::milliseconds(300); }));
  show_seek_indicator(p, "Pause");
  ASSERT_TRUE(test::pump_until([&] { return fired.size() == 1; }));
  EXPECT_TRUE(fired[0].first);
  EXPECT_FALSE(fired[0].second);
  // The second timer still fires. Waiting for it here keeps it from running later, when the list
  // it reports to is gone.
  ASSERT_TRUE(test::pump_until([&] { return fired.size() == 2; }));
}

TEST(NativeHudAutohide, HidesAfterThreeIdleSeconds) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  // Nothing of the HUD holds focus.
  gtk_widget_grab_focus(p.viewport_box.widget());
  const auto idle_since = Clock::now();
  *p.last_activity = idle_since;
  // The limit of eight seconds leaves room beyond the three idle ones, because hiding is decided
  // on a periodic tick. The check below makes sure it did not happen too early.
  ASSERT_TRUE(test::pump_until([&] { return !rig.visible(p.hud_box); }, std::chrono::seconds(8)));
  EXPECT_GE(Clock::now() - idle_since, std::chrono::seconds(3));

  // A key press brings it back and counts as activity.
  EXPECT_TRUE(rig.key(GDK_KEY_i));
  EXPECT_TRUE(rig.visible(p.hud_box));
  // The activity time must have moved on, or the next tick would hide the HUD again at once.
  EXPECT_GE(*p.last_activity, idle_since + std::chrono::seconds(3));
}

TEST(NativeHudAutohide, StaysWhileAControlHasFocusOrTheSeekBarIsDragged) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  auto& p = *rig.p;
  int ticks = 0;
  // Counting ticks proves that the auto-hide check really ran and chose to keep the HUD; merely
  // waiting for some time would not.
  hud_autohide_tick_observer() = [&] { ++ticks; };
  auto wait_ticks = [&](int count) {
    const int target = ticks + count;
    return test::pump_until([&] { return ticks >= target; }, std::chrono::seconds(5));
  };

  // Focus on a control is the one thing that keeps the HUD up here: the last activity is then set
  // ten seconds back, well past the limit of three.
  gtk_widget_grab_focus(p.play_button.widget());
  ASSERT_NE(gtk_container_get_focus_child(GTK_CONTAINER(p.hud_box.widget())), nullptr);
  *p.last_activity = Clock::now() - std::chrono::seconds(10);
  ASSERT_TRUE(wait_ticks(2));
  EXPECT_TRUE(rig.visible(p.hud_box));

  // Focus leaves the HUD and the drag flag takes over as the reason to stay. The main loop does
  // not run between the two steps, so no tick can fall into the gap.
  gtk_widget_grab_focus(p.viewport_box.widget());
  ASSERT_EQ(gtk_container_get_focus_child(GTK_CONTAINER(p.hud_box.widget())), nullptr);
  *p.seek_dragging = true;
  ASSERT_TRUE(wait_ticks(2));
  EXPECT_TRUE(rig.visible(p.hud_box));

  *p.seek_dragging = false;
  // With both reasons gone a single tick is enough, as the activity time is still the old one.
  ASSERT_TRUE(wait_ticks(1));
  EXPECT_FALSE(rig.visible(p.hud_box));
}

TEST(NativeHudWhisper, NoOpenMediaIsIgnored) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  GtkWidget* button = rig.p->whisper_button.widget();
  gtk_button_clicked(GTK_BUTTON(button));
  // With no media chosen the click is refused with a warning, and the button keeps its first face
  // so it can be tried again.
  EXPECT_TRUE(rig.has_warning(
      "[NativeVideo] Whisper generation ignored: Whisper request belongs to a stale native generation"));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "CC+");
  EXPECT_TRUE(gtk_widget_get_sensitive(button));
}

TEST(NativeHudWhisper, StartsTheJobAndFollowsItsStatus) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  std::vector<commands::MediaForGeneration> started;
  // The button's handler finds its job starter through the shell's managed state. This one just
  // records the media it is given, so no job runs.
  rig.shell.state().manage(std::make_shared<commands::HudWhisperStarter>(
      commands::HudWhisperStarter{[&](const commands::MediaForGeneration& media) { started.push_back(media); }}));
  commands::set_generation_for_testing(*rig.state, 4);
  // The selection has to carry the same generation as the state, here 4, for the click to be
  // accepted; the third value comes back as the item id.
  rig.state->media.with([](std::optional<commands::MediaSelection>& media) {
    media = commands::MediaSelection{"/videos/clip.mp4", 4, 11};
  });

  GtkWidget* button = rig.p->whisper_button.widget();
  // Label and sensitivity are compared as a pair, because each status sets both.
  auto face = [&] {
    return std::pair{std::string(gtk_button_get_label(GTK_BUTTON(button))), bool(gtk_widget_get_sensitive(button))};
  };
  gtk_button_clicked(GTK_BUTTON(button));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].path, "/videos/clip.mp4");
  EXPECT_EQ(started[0].generation, 4u);
  EXPECT_EQ(started[0].item_id, 11);
  // The button turns busy on the click itself, before any status arrives, so a second click cannot
  // start a second job.
  EXPECT_EQ(face(), std::pair(std::string("CC\u2026"), false));

  struct Step {
    const char* status;
    std::uint64_t generation;
    std::pair<std::string, bool> face;
  };
  // Statuses of generation 3 and 5 leave the face as it was, whether older or newer than the
  // current 4. After "completed" or "failed" the button can be used again, and a later
  // "generating" makes it busy once more.
  for (const Step& step : {Step{"starting", 4, {"CC\u2026", false}}, Step{"generating", 4, {"CC\u2026", false}},
                           Step{"completed", 3, {"CC\u2026", false}}, Step{"completed", 4, {"CC\u2713", true}},
                           Step{"failed", 5, {"CC\u2713", true}}, Step{"failed", 4, {"CC+", true}},
                           Step{"generating", 4, {"CC\u2026", false}}}) {
    SCOPED_TRACE(std::string(step.status) + " " + std::to_string(step.generation));
    apply_whisper_status(step.status, step.generation);
    EXPECT_EQ(face(), step.face);
  }
}

// The media is valid here but no starter is registered, so the click has nothing to run. The
// button must not stay greyed out, since no status would ever arrive to release it.
TEST(NativeHudWhisper, WithoutAJobStarterTheButtonComesBack) {
  ASSERT_TRUE(test::gtk_ready());
  HudRig rig;
  commands::set_generation_for_testing(*rig.state, 2);
  rig.state->media.with([](std::optional<commands::MediaSelection>& media) {
    media = commands::MediaSelection{"/videos/clip.mp4", 2, 5};
  });
  GtkWidget* button = rig.p->whisper_button.widget();
  gtk_button_clicked(GTK_BUTTON(button));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "CC+");
  EXPECT_TRUE(gtk_widget_get_sensitive(button));
}

}  // namespace
}  // namespace quillmarsh::native_video::platform::linux
