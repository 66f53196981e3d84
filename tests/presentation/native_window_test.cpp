// The native player's popup window in real GTK widgets: its build over a web view, the toplevel checks, the
// stylesheet, placement and visibility, what hiding lets go of, following the toplevel, and the display mode.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "native_video/commands/frame_counters.h"
#include "native_video/platform/linux/window_internal.h"
#include "native_video/platform/linux/x11_focus.h"
#include "presentation/gtk_fixture.h"
#include "presentation/window_rig.h"
#include "support/log_capture.h"

namespace quillmarsh::native_video::platform::linux {
namespace {

using test::pump_until;
using test::WindowRig;

// Carries the four numbers through unchanged, so a test can hand over negative or zero values and
// see what apply_viewport makes of them. The x and y are offsets from the toplevel's origin, not
// screen coordinates.
commands::NativeViewportRequest request(int x, int y, int width, int height, bool visible) {
  commands::NativeViewportRequest r;
  r.x = x;
  r.y = y;
  r.width = width;
  r.height = height;
  r.visible = visible;
  return r;
}

std::string name_of(GtkWidget* widget) { return gtk_widget_get_name(widget); }

// Gives nullptr for an empty container and also for one with two or more children, so comparing
// the result with a widget checks both which child is there and that it is alone. Only the list
// cells are freed; the children still belong to the container.
GtkWidget* only_child(GtkWidget* container) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  GtkWidget* child = children && !children->next ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return child;
}

// Counts whole-message matches, not prefixes. A result of 1 after the same request was made twice
// therefore shows that the repeat logged nothing.
std::size_t viewport_lines(const test::LogCapture& capture, const std::string& line) {
  std::size_t count = 0;
  for (const auto& logged : capture.lines())
    if (logged.message == line) ++count;
  return count;
}

// Walks the tree from the outside in: popup, fixed container, viewport box, overlay, then the
// surface event box holding the stack of three picture areas. The text and control layers are
// siblings of that event box inside the overlay. Attaching alone must leave the popup hidden, with
// a 1x1 viewport.
TEST(NativeWindowBuild, BuildsTheWindowAndItsTreeOverTheWebView) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  ASSERT_TRUE(presentation_attached().load());
  auto& p = rig.presentation();

  GtkWindow* window = GTK_WINDOW(p.overlay_window.get());
  EXPECT_EQ(gtk_window_get_window_type(window), GTK_WINDOW_POPUP);
  EXPECT_EQ(gtk_window_get_transient_for(window), GTK_WINDOW(rig.toplevel));
  EXPECT_EQ(gtk_window_get_attached_to(window), rig.web_view);
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_FALSE(gtk_window_get_resizable(window));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
  EXPECT_TRUE(gtk_window_get_skip_pager_hint(window));
  // Both focus settings start off and are on once the viewport is shown;
  // VisibleWindowStandsOverTheToplevelAndFollowsIt checks the other half. A hidden popup must not
  // be able to take the keyboard from the page.
  EXPECT_FALSE(gtk_window_get_accept_focus(window));
  EXPECT_FALSE(gtk_window_get_focus_on_map(window));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_EQ(p.web_view.widget(), rig.web_view);

  GtkWidget* fixed = only_child(GTK_WIDGET(window));
  ASSERT_TRUE(GTK_IS_FIXED(fixed));
  EXPECT_TRUE(gtk_widget_get_visible(fixed));
  GtkWidget* box = p.viewport_box.widget();
  EXPECT_EQ(only_child(fixed), box);
  EXPECT_TRUE(gtk_event_box_get_visible_window(GTK_EVENT_BOX(box)));
  EXPECT_TRUE(gtk_event_box_get_above_child(GTK_EVENT_BOX(box)));
  EXPECT_FALSE(gtk_widget_get_visible(box));
  EXPECT_TRUE(gtk_widget_get_events(box) & GDK_POINTER_MOTION_MASK);
  int width = 0, height = 0;
  // The size request starts at 1x1, the same floor that apply_viewport clamps to, so the box has a
  // valid size before the first request arrives.
  gtk_widget_get_size_request(box, &width, &height);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(height, 1);

  GtkWidget* overlay = only_child(box);
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
  EXPECT_EQ(gtk_widget_get_parent(p.surface_event_box.widget()), overlay);
  EXPECT_EQ(gtk_widget_get_parent(p.surface_stack.widget()), p.surface_event_box.widget());

  GtkStack* stack = GTK_STACK(p.surface_stack.get());
  EXPECT_EQ(gtk_stack_get_child_by_name(stack, "shared-memory-cairo"), p.cairo_area.widget());
  EXPECT_EQ(gtk_stack_get_child_by_name(stack, "shared-memory"), p.shm_gl_area.widget());
  EXPECT_EQ(gtk_stack_get_child_by_name(stack, "dma-buf"), p.dmabuf_gl_area.widget());
  // The stack pages are looked up by name, so these strings are part of the contract between the
  // build and whatever switches pages. The GL shared-memory page is in front until something
  // selects another.
  EXPECT_STREQ(gtk_stack_get_visible_child_name(stack), "shared-memory");
  GtkGLArea* shm = GTK_GL_AREA(p.shm_gl_area.get());
  GtkGLArea* dmabuf = GTK_GL_AREA(p.dmabuf_gl_area.get());
  // With auto render on, GTK emits the render signal each time the area is drawn. With it off, the
  // area goes on showing its last rendering until a render is queued, so the DMA-BUF area does not
  // run its render handler for every unrelated redraw.
  EXPECT_TRUE(gtk_gl_area_get_auto_render(shm));
  EXPECT_FALSE(gtk_gl_area_get_auto_render(dmabuf));
  for (GtkGLArea* area : {shm, dmabuf}) {
    EXPECT_TRUE(gtk_gl_area_get_use_es(area));
    EXPECT_FALSE(gtk_gl_area_get_has_alpha(area));
    int major = 0, minor = 0;
    gtk_gl_area_get_required_version(area, &major, &minor);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
  }

  // The layers above the picture, in order, each with its place.
  for (GtkWidget* layer : {p.subtitle_label.widget(), p.seek_indicator.widget(), p.hud_box.widget()})
    EXPECT_EQ(gtk_widget_get_parent(layer), overlay);
  EXPECT_EQ(name_of(p.subtitle_label.widget()), "native-video-subtitle");
  // 92 here and 12 for the HUD below are the resting margins. hud_margins_for returns the same
  // pair when the window fits the work area and adds any overhang to both, so a change here has to
  // be made in the placement tests too.
  EXPECT_EQ(gtk_widget_get_margin_bottom(p.subtitle_label.widget()), 92);
  EXPECT_EQ(gtk_widget_get_margin_start(p.subtitle_label.widget()), 40);
  EXPECT_TRUE(gtk_label_get_line_wrap(GTK_LABEL(p.subtitle_label.get())));
  EXPECT_EQ(name_of(p.seek_indicator.widget()), "native-video-seek-indicator");
  EXPECT_FALSE(gtk_widget_get_visible(p.seek_indicator.widget()));
  EXPECT_EQ(name_of(p.hud_box.widget()), "native-video-hud");
  EXPECT_EQ(gtk_widget_get_margin_bottom(p.hud_box.widget()), 12);
  EXPECT_EQ(gtk_widget_get_margin_start(p.hud_box.widget()), 22);
  EXPECT_EQ(gtk_widget_get_valign(p.hud_box.widget()), GTK_ALIGN_END);
  EXPECT_TRUE(gtk_widget_get_visible(p.hud_box.widget()));

  // The two rows: the seek bar leads the first, the previous button the second.
  GList* rows = gtk_container_get_children(GTK_CONTAINER(p.hud_box.get()));
  // Has to be an ASSERT: with fewer than two rows, the reads through rows and rows->next below
  // would dereference null.
  ASSERT_EQ(g_list_length(rows), 2u);
  GtkWidget* row1 = GTK_WIDGET(rows->data);
  GtkWidget* row2 = GTK_WIDGET(rows->next->data);
  g_list_free(rows);
  EXPECT_EQ(gtk_widget_get_parent(p.seek_scale.widget()), row1);
  EXPECT_EQ(gtk_widget_get_parent(p.diagnostics_label.widget()), row1);
  GList* controls = gtk_container_get_children(GTK_CONTAINER(row2));
  // The positions checked below count from zero along this row, so a control inserted ahead of the
  // volume scale or the interpolation combo shifts those indices as well as the total.
  ASSERT_EQ(g_list_length(controls), 16u);
  EXPECT_EQ(GTK_WIDGET(controls->data), p.previous_button.widget());
  EXPECT_EQ(GTK_WIDGET(g_list_nth_data(controls, 4)), p.volume_scale.widget());
  EXPECT_EQ(GTK_WIDGET(g_list_nth_data(controls, 6)), p.interpolation_combo.widget());
  EXPECT_EQ(GTK_WIDGET(g_list_last(controls)->data), p.close_button.widget());
  g_list_free(controls);
  EXPECT_FALSE(gtk_widget_get_visible(p.status_label.widget()));
  EXPECT_FALSE(gtk_widget_get_visible(p.speed_badge.widget()));

  // The stored state has to agree with the widgets just built: an origin of 0, a 1 px width and
  // not visible. The mode is Fit only while the remembered mode is Fit, because attaching copies
  // the remembered mode into this cell.
  EXPECT_EQ(p.viewport_rect->x, 0);
  EXPECT_EQ(p.viewport_rect->width, 1);
  EXPECT_FALSE(*p.viewport_visible);
  EXPECT_EQ(*p.display_mode_cell, commands::NativeDisplayMode::Fit);
}

TEST(NativeWindowBuild, StylesheetReachesTheWidgetsBelowTheViewport) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  // "#native-video-hud label" colours the time label; GTK's own theme would not.
  GdkRGBA color{};
  gtk_style_context_get_color(gtk_widget_get_style_context(p.time_label.widget()), GTK_STATE_FLAG_NORMAL, &color);
  // The tolerance is smaller than one 8-bit colour step: 1/255 is about 0.0039, so 0xf5 or 0xf7 in
  // place of 0xf6 would fail. It only absorbs floating-point rounding.
  EXPECT_NEAR(color.red, 0xf6 / 255.0, 0.002);
  EXPECT_NEAR(color.green, 0xf6 / 255.0, 0.002);
  EXPECT_NEAR(color.blue, 0xf7 / 255.0, 0.002);
  gtk_style_context_get_color(gtk_widget_get_style_context(p.subtitle_label.widget()), GTK_STATE_FLAG_NORMAL,
                              &color);
  EXPECT_NEAR(color.red, 1.0, 0.002);
  // Checks the stylesheet text alone. It shows that a rule for this name exists, not that it takes
  // effect on a widget.
  EXPECT_NE(presentation_stylesheet().find("#native-video-error"), std::string_view::npos);
}

// The speed is changed between the two attaches as a marker: a rebuilt record would not carry the
// 1.5 over. Holding `first` throughout also keeps its address from being reused, so equal pointers
// really mean the same record.
TEST(NativeWindowBuild, SecondAttachKeepsTheRecordAndItsState) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  auto first = current_presentation();
  *first->hud_speed = 1.5;
  GtkWidget* window = first->overlay_window.widget();
  ASSERT_TRUE(rig.attach().ok());
  EXPECT_EQ(current_presentation(), first);
  EXPECT_EQ(current_presentation()->overlay_window.widget(), window);
  EXPECT_EQ(*current_presentation()->hud_speed, 1.5);
}

TEST(NativeWindowBuild, WebViewWithoutAWindowToplevelIsRefused) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  // A null web view is turned down with an error rather than being passed on to GTK, and the
  // failed attempt must leave the presentation slot empty.
  Status none = attach_presentation(nullptr, rig.app);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), NO_TOPLEVEL);

  GtkWidget* child = gtk_label_new("web view");
  GtkWidget* loose = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // A new widget has only a floating reference. Sinking it gives the test a reference of its own,
  // so the box stays valid through gtk_widget_destroy until the final unref. The label needs none,
  // because the box takes ownership when it is added.
  g_object_ref_sink(loose);
  gtk_container_add(GTK_CONTAINER(loose), child);
  Status boxed = attach_presentation(child, rig.app);
  ASSERT_FALSE(boxed.ok());
  // For a widget outside any window, GTK reports the topmost ancestor as its toplevel. Here that
  // is the box, so the message names the box's type and not the label's.
  EXPECT_EQ(boxed.error(), "GtkBox is not a GtkWindow");
  // A missing type name and an empty one give the same placeholder, so the message never starts
  // with a blank.
  EXPECT_EQ(not_a_window_text(nullptr), "<invalid> is not a GtkWindow");
  EXPECT_EQ(not_a_window_text(""), "<invalid> is not a GtkWindow");
  EXPECT_EQ(current_presentation(), nullptr);
  EXPECT_FALSE(presentation_attached().load());
  gtk_widget_destroy(loose);
  g_object_unref(loose);
}

TEST(NativeWindowBuild, StylesheetThatDoesNotParseFailsAndLeavesNothing) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  GList* before = gtk_window_list_toplevels();
  // Counting the toplevels before and after shows whether a popup created during the failed attach
  // was left behind. An empty slot alone would not reveal a leaked window.
  const guint windows_before = g_list_length(before);
  g_list_free(before);

  // The property has no value, which GTK's CSS parser reports as an error. The sheet is passed in
  // by the test, so the failure path runs without touching the built-in stylesheet.
  Status broken = attach_presentation_with_stylesheet(rig.web_view, rig.app, "eventbox { background-color: ; }");
  ASSERT_FALSE(broken.ok());
  const std::string prefix = "failed to style native viewport: ";
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // The size check after it makes sure that a reason follows the prefix, without fixing the
  // wording of GTK's parser message.
  EXPECT_EQ(broken.error().rfind(prefix, 0), 0u) << broken.error();
  EXPECT_GT(broken.error().size(), prefix.size());
  EXPECT_EQ(current_presentation(), nullptr);
  EXPECT_FALSE(presentation_attached().load());
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), windows_before);
  g_list_free(after);

  // The next attach builds from scratch.
  ASSERT_TRUE(rig.attach().ok());
  EXPECT_NE(current_presentation(), nullptr);
  EXPECT_TRUE(presentation_attached().load());
}

// The checks follow gtk_widget_destroy directly, with no main loop turn in between, so the cleanup
// has to run inside the destroy call itself. A cleanup deferred to an idle callback would fail
// here.
TEST(NativeWindowBuild, DestroyedToplevelEmptiesTheSlotAndTheNextAttachBuildsAnew) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  // Held weakly on purpose: a strong pointer in the test would keep the record alive and make the
  // expired() check below impossible to pass.
  std::weak_ptr<NativePresentation> first = current_presentation();
  GObject* overlay_window = G_OBJECT(first.lock()->overlay_window.get());
  // GObject sets this variable to null when the window goes away, which lets the test observe the
  // end of the window without owning a reference to it.
  g_object_add_weak_pointer(overlay_window, reinterpret_cast<gpointer*>(&overlay_window));

  gtk_widget_destroy(rig.toplevel);
  // The pointer would dangle after the destroy. It is read again at the end of the test, once
  // make_toplevel has supplied a new window.
  rig.toplevel = nullptr;
  EXPECT_FALSE(presentation_attached().load());
  EXPECT_EQ(current_presentation(), nullptr);
  // Nothing keeps the old record or its window alive.
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(overlay_window, nullptr);
  EXPECT_EQ(set_presentation_visible(true).error(), commands::NOT_ATTACHED);

  rig.make_toplevel();
  ASSERT_TRUE(rig.attach().ok());
  EXPECT_TRUE(presentation_attached().load());
  ASSERT_NE(current_presentation(), nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(rig.presentation().overlay_window.get())),
            GTK_WINDOW(rig.toplevel));
}

// Runs with no rig, so nothing is attached. The operations that return a Status report
// NOT_ATTACHED, for hiding as well as for showing. The two that return nothing must simply come
// back without creating a presentation.
TEST(NativeWindowPlacement, EveryOperationNeedsAnAttachedWindow) {
  ASSERT_TRUE(test::gtk_ready());
  EXPECT_EQ(apply_viewport(request(0, 0, 10, 10, true)).error(), commands::NOT_ATTACHED);
  EXPECT_EQ(set_presentation_visible(true).error(), commands::NOT_ATTACHED);
  EXPECT_EQ(set_presentation_visible(false).error(), commands::NOT_ATTACHED);
  reveal_presentation();
  fit_hud_to_workarea();
  EXPECT_EQ(current_presentation(), nullptr);
}

TEST(NativeWindowPlacement, RequestIsClampedAndEachNewRectangleLoggedOnce) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  test::LogCapture capture;

  // Each request is made twice, and the second must succeed without another log line. The size
  // request changes even though the viewport is not visible.
  ASSERT_TRUE(apply_viewport(request(10, 20, 320, 180, false)).ok());
  ASSERT_TRUE(apply_viewport(request(10, 20, 320, 180, false)).ok());
  EXPECT_EQ(viewport_lines(capture, "[NativeVideo] viewport x=10 y=20 width=320 height=180"), 1u);
  int width = 0, height = 0;
  gtk_widget_get_size_request(p.viewport_box.widget(), &width, &height);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 180);

  // Negative offsets become 0 and sizes below 1 become 1, so (-20, -5, 0, -3) is stored as (0, 0,
  // 1, 1). The log line, the stored rectangle and the size request must all show the clamped
  // values, not the ones asked for.
  ASSERT_TRUE(apply_viewport(request(-20, -5, 0, -3, false)).ok());
  ASSERT_TRUE(apply_viewport(request(-20, -5, 0, -3, false)).ok());
  EXPECT_EQ(viewport_lines(capture, "[NativeVideo] viewport x=0 y=0 width=1 height=1"), 1u);
  const GdkRectangle& rect = *p.viewport_rect;
  EXPECT_EQ(rect.x, 0);
  EXPECT_EQ(rect.y, 0);
  EXPECT_EQ(rect.width, 1);
  EXPECT_EQ(rect.height, 1);
  gtk_widget_get_size_request(p.viewport_box.widget(), &width, &height);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(height, 1);
  for (const auto& line : capture.matching("[NativeVideo] viewport")) {
    EXPECT_EQ(line.level, spdlog::level::info);
    EXPECT_EQ(line.target, LOG_TARGET);
  }
}

// Moves and mapping pass through the X server, so geometry is polled with pump_until. Flags,
// opacity and widget visibility are set in the call itself and are checked at once.
TEST(NativeWindowPlacement, VisibleWindowStandsOverTheToplevelAndFollowsIt) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  GtkWidget* window = p.overlay_window.widget();

  ASSERT_TRUE(apply_viewport(request(200, 150, 640, 360, true)).ok());
  EXPECT_TRUE(*p.viewport_visible);
  EXPECT_TRUE(gtk_window_get_accept_focus(GTK_WINDOW(window)));
  EXPECT_TRUE(gtk_window_get_focus_on_map(GTK_WINDOW(window)));
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(window), 1.0);
  EXPECT_TRUE(gtk_widget_get_visible(p.viewport_box.widget()));
  // Inside the popup the focus goes to the viewport box, so key presses arrive there and not at
  // one of the HUD's controls.
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), p.viewport_box.widget());

  // True only when the popup is mapped, sits at the given offset from the toplevel's current
  // origin and measures 640x360. Both origins are read afresh on each try, so the check still
  // holds after the toplevel has moved. The early return also keeps the GdkWindow calls from
  // running before the popup has an origin to report.
  auto placed_at = [&](int dx, int dy) {
    int tx = 0, ty = 0, ox = 0, oy = 0;
    if (!rig.toplevel_origin(tx, ty) || !rig.overlay_origin(ox, oy)) return false;
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gtk_widget_get_mapped(window) && ox == tx + dx && oy == ty + dy && gdk_window_get_width(gdk) == 640 &&
           gdk_window_get_height(gdk) == 360;
  };
  EXPECT_TRUE(pump_until([&] { return placed_at(200, 150); }));

  // No window manager focuses a popup: it holds the keyboard itself while shown.
  EXPECT_TRUE(pump_until([&] { return holds_keyboard(window); }));

  // The toplevel moves by 100 px; the window keeps its place over it.
  int tx = 0, ty = 0;
  ASSERT_TRUE(rig.toplevel_origin(tx, ty));
  int root_x = 0, root_y = 0;
  // The position used with gtk_window_move may include the window manager's frame, while
  // toplevel_origin gives the measured origin. The two can differ, so each is only compared with
  // itself: both must shift by 100.
  gtk_window_get_position(GTK_WINDOW(rig.toplevel), &root_x, &root_y);
  gtk_window_move(GTK_WINDOW(rig.toplevel), root_x + 100, root_y);
  EXPECT_TRUE(pump_until([&] {
    int nx = 0, ny = 0;
    // The toplevel's own move is required as well. Without nx == tx + 100, placed_at would already
    // be true before anything had moved and the test would pass without seeing the popup follow.
    return rig.toplevel_origin(nx, ny) && nx == tx + 100 && placed_at(200, 150);
  }));

  // Hidden with the toplevel, back with it.
  gtk_widget_hide(rig.toplevel);
  EXPECT_FALSE(gtk_widget_get_visible(window));
  // The flag records that the viewport was asked to be visible, not whether the popup is on
  // screen. It has to survive the toplevel being hidden, since the popup comes back below without
  // a new request.
  EXPECT_TRUE(*p.viewport_visible);
  gtk_widget_show(rig.toplevel);
  EXPECT_TRUE(gtk_widget_get_visible(window));
  EXPECT_TRUE(pump_until([&] { return placed_at(200, 150); }));
}

TEST(NativeWindowPlacement, HiddenWindowIsResizedButMovedOnlyWhenShown) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  GtkWidget* window = p.overlay_window.widget();
  int tx = 0, ty = 0, ox = 0, oy = 0;
  ASSERT_TRUE(apply_viewport(request(40, 30, 320, 180, true)).ok());
  ASSERT_TRUE(pump_until([&] {
    return rig.toplevel_origin(tx, ty) && rig.overlay_origin(ox, oy) && ox == tx + 40 && oy == ty + 30;
  }));

  // A request made while the window is hidden stores and resizes only.
  ASSERT_TRUE(set_presentation_visible(false).ok());
  // The rectangle is stored and the box resized at once, but the popup itself stays at its old
  // offset of (40, 30) until it is shown.
  ASSERT_TRUE(apply_viewport(request(300, 200, 200, 100, false)).ok());
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_FALSE(*p.viewport_visible);
  int width = 0, height = 0;
  gtk_widget_get_size_request(p.viewport_box.widget(), &width, &height);
  EXPECT_EQ(width, 200);
  EXPECT_EQ(height, 100);
  // Waits until the X server has handled the requests sent so far. A move wrongly issued while
  // hidden would then show in the origin read next, instead of arriving after the check.
  gdk_display_sync(gdk_display_get_default());
  ASSERT_TRUE(rig.overlay_origin(ox, oy));
  EXPECT_EQ(ox, tx + 40);
  EXPECT_EQ(oy, ty + 30);

  // Showing takes no coordinates: it uses the rectangle stored while hidden, so the popup lands at
  // (300, 200) from the toplevel's origin.
  ASSERT_TRUE(set_presentation_visible(true).ok());
  EXPECT_TRUE(pump_until([&] {
    return rig.overlay_origin(ox, oy) && ox == tx + 300 && oy == ty + 200 && gtk_widget_get_mapped(window);
  }));
  // Waiting until the popup really holds the keyboard matters for what follows; otherwise the
  // toplevel could have kept its focus all along and the handover would go untested.
  ASSERT_TRUE(pump_until([&] { return holds_keyboard(window); }));
  // Hiding gives the keyboard back to the web view, and its window gets the keyboard the popup held.
  ASSERT_TRUE(set_presentation_visible(false).ok());
  // The focus widget inside the toplevel changes within the hide call, but the window's own
  // keyboard focus comes back through the X server and has to be polled.
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(rig.toplevel)), rig.web_view);
  EXPECT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(rig.toplevel)); }));
  EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(window)));
}

// Reveal acts only while the state is PreparingNative with the current generation. The cases run
// from a presentation already showing, through a generation one too old, to the matching one, and
// the window must stay hidden for the first two.
TEST(NativeWindowPlacement, RevealMapsTheWindowTransparentWithoutShowingIt) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  GtkWidget* window = p.overlay_window.widget();
  ASSERT_TRUE(apply_viewport(request(10, 10, 320, 180, false)).ok());
  // A video that has shown its first frame is not mapped again by a late frame once the page hid it.
  const auto present_as = [&](commands::Presentation presentation) {
    rig.state->state.with([&](commands::PresentationState& current) { current.presentation = presentation; });
  };
  present_as(commands::presentation::NativeVideo{WindowRig::GENERATION});
  reveal_presentation();
  EXPECT_FALSE(gtk_widget_get_visible(window));
  // An older generation still preparing is not the current one either.
  present_as(commands::presentation::PreparingNative{WindowRig::GENERATION - 1});
  reveal_presentation();
  EXPECT_FALSE(gtk_widget_get_visible(window));

  present_as(commands::presentation::PreparingNative{WindowRig::GENERATION});
  reveal_presentation();
  EXPECT_TRUE(gtk_widget_get_visible(window));
  // Opacity 0 keeps the window unseen while it is mapped. Mapping is the point: the GL area is
  // realized below, so it can take a first frame before anything is shown, and viewport_visible
  // stays false meanwhile.
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(window), 0.0);
  EXPECT_TRUE(gtk_widget_get_visible(p.viewport_box.widget()));
  EXPECT_FALSE(*p.viewport_visible);
  EXPECT_FALSE(gtk_widget_get_visible(p.status_label.widget()));
  EXPECT_FALSE(gtk_widget_get_visible(p.seek_indicator.widget()));
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_realized(p.shm_gl_area.widget()); }));
  // Visible already: a second reveal changes nothing.
  gtk_widget_set_opacity(window, 0.5);
  reveal_presentation();
  // The 0.5 set above is a marker, since a reveal that ran again would put the opacity back to 0.
  // The tolerance is there because GTK 3 stores opacity in 8 bits, so 0.5 does not read back
  // exactly.
  EXPECT_NEAR(gtk_widget_get_opacity(window), 0.5, 0.01);
}

// Fills each of the three places that can hold a frame: two in the shared-memory queue, one Cairo
// picture and one pending DMA-BUF frame. The first two kinds are released through their discard
// action, the last by answering its reply channel.
TEST(NativeWindowPlacement, HidingReleasesEveryHeldFrameOnce) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  ASSERT_TRUE(apply_viewport(request(0, 0, 320, 180, true)).ok());

  int completed = 0;
  int discarded = 0;
  for (int index = 0; index < 2; ++index) {
    ShmFrame frame;
    frame.sequence = static_cast<std::uint64_t>(index);
    frame.completion_action = OnceAction([&] { ++completed; });
    frame.discard_action = OnceAction([&] { ++discarded; });
    p.shm_gl_state->queue.push_back(std::move(frame));
  }
  // Frames pushed straight into the queue do not touch the counter, so it is set to match by hand.
  // The later check for 0 would mean nothing if it started there.
  commands::frame_counters().shm_queue_depth.store(2);
  CairoFrameState::Picture picture;
  picture.completion_action = OnceAction([&] { ++completed; });
  picture.discard_action = OnceAction([&] { ++discarded; });
  p.cairo_frame_state->picture = std::move(picture);
  ReplyChannel channel = make_reply_channel();
  PendingDmabufFrame pending;
  pending.reply = std::move(channel.sender);
  p.dmabuf_frame_state->frame = std::move(pending);
  gtk_label_set_text(GTK_LABEL(p.subtitle_label.get()), "a line");
  gtk_widget_show(p.subtitle_label.widget());

  // The second hide finds nothing left to release. The count stays at 3, two queued frames plus
  // one picture, and no completion action runs, because a hidden frame was dropped and not shown.
  ASSERT_TRUE(set_presentation_visible(false).ok());
  ASSERT_TRUE(set_presentation_visible(false).ok());
  EXPECT_EQ(discarded, 3);
  EXPECT_EQ(completed, 0);
  EXPECT_TRUE(p.shm_gl_state->queue.empty());
  EXPECT_EQ(commands::frame_counters().shm_queue_depth.load(), 0u);
  EXPECT_FALSE(p.cairo_frame_state->picture.has_value());
  EXPECT_FALSE(p.dmabuf_frame_state->frame.has_value());
  // Two results are nested here. The outer one says that an answer arrived within two seconds; the
  // inner one is the answer itself, which must be an error so that the sender learns its frame was
  // dropped.
  auto answer = recv_reply_timeout(channel.receiver, std::chrono::seconds(2));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value().error(), "DMA-BUF frame discarded because the native viewport was hidden");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(p.subtitle_label.get())), "");
  EXPECT_FALSE(gtk_widget_get_visible(p.subtitle_label.widget()));
  EXPECT_FALSE(gtk_widget_get_visible(p.overlay_window.widget()));
  EXPECT_FALSE(gtk_widget_get_visible(p.viewport_box.widget()));
  EXPECT_FALSE(*p.viewport_visible);
  EXPECT_FALSE(*p.gl_suspended);
}

// An engaged completion stands for a DMA-BUF frame still in flight. Hiding then has to mark GL as
// suspended instead of letting its objects go. The second hide, made once the completion is gone,
// clears the mark, so the decision is taken anew on each hide even if the window is hidden
// already.
TEST(NativeWindowPlacement, HidingWithADmabufFrameInFlightKeepsTheGlObjects) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  p.dmabuf_gl_state->completion.emplace();
  ASSERT_TRUE(set_presentation_visible(false).ok());
  EXPECT_TRUE(*p.gl_suspended);
  p.dmabuf_gl_state->completion.reset();
  ASSERT_TRUE(set_presentation_visible(false).ok());
  EXPECT_FALSE(*p.gl_suspended);
}

TEST(NativeWindowPlacement, HudMarginsTakeWhatHangsBelowTheWorkArea) {
  // The overhang is origin_y + height - (work_y + work_height), never below 0, and is added to the
  // base margins 12 and 92. For the first case 750 + 360 - 1080 = 30, giving 42 and 122. For the
  // panel case 1100 - 1024 = 76, giving 88 and 168. In the last case the sum does not fit in 32
  // bits, so both margins stop at INT32_MAX instead of wrapping to a negative value.
  struct Case {
    std::int32_t origin_y, height, work_y, work_height;
    HudMargins expected;
  };
  const Case cases[] = {
      {750, 360, 0, 1080, {42, 122}},    // 30 px below
      {100, 360, 0, 1080, {12, 92}},     // fits
      {720, 360, 0, 1080, {12, 92}},     // ends exactly at the work area's end
      {500, 600, 24, 1000, {88, 168}},   // a panel on top shortens the work area
      {INT32_MAX, 10, INT32_MIN, 0, {INT32_MAX, INT32_MAX}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hud_margins_for(c.origin_y, c.height, c.work_y, c.work_height), c.expected)
        << c.origin_y << " " << c.height << " " << c.work_y << " " << c.work_height;
  }
}

TEST(NativeWindowPlacement, HudIsLiftedWhileTheWindowHangsBelowTheWorkArea) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  int tx = 0, ty = 0, ox = 0, oy = 0;
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(rig.toplevel));
  ASSERT_NE(monitor, nullptr);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  // The window manager may still be framing the toplevel: placed once over it, the window has seen the
  // toplevel's last move, and the second placement is made from where the toplevel really is.
  int below_y = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(rig.toplevel_origin(tx, ty));
    // Solves for the offset that puts the bottom edge of a 200 px high window 30 px below the work
    // area. With a work area of 0 to 1080 and ty = 100, that is 1080 + 30 - 200 - 100 = 810: the
    // top lands at 910 and the bottom at 1110.
    below_y = work.y + work.height + 30 - 200 - ty;
    ASSERT_TRUE(apply_viewport(request(20, below_y, 300, 200, true)).ok());
    ASSERT_TRUE(pump_until([&] {
      return rig.toplevel_origin(tx, ty) && rig.overlay_origin(ox, oy) && oy == ty + below_y;
    })) << "overlay at " << ox << "," << oy << " toplevel at " << tx << "," << ty;
  }
  // Confirms the real overhang before any margin is judged. If the window ended up elsewhere, the
  // test stops here and not at a puzzling margin value.
  ASSERT_EQ(oy + 200, work.y + work.height + 30);
  fit_hud_to_workarea();
  EXPECT_EQ(gtk_widget_get_margin_bottom(p.hud_box.widget()), 42);
  EXPECT_EQ(gtk_widget_get_margin_bottom(p.subtitle_label.widget()), 122);

  // Back inside the work area the margins must return to 12 and 92. This shows that they are
  // worked out from the base values each time and do not build up on the previous lift.
  ASSERT_TRUE(apply_viewport(request(20, 20, 300, 200, true)).ok());
  ASSERT_TRUE(pump_until([&] { return rig.overlay_origin(ox, oy) && oy == ty + 20; }));
  fit_hud_to_workarea();
  EXPECT_EQ(gtk_widget_get_margin_bottom(p.hud_box.widget()), 12);
  EXPECT_EQ(gtk_widget_get_margin_bottom(p.subtitle_label.widget()), 92);
}

TEST(NativeWindowDisplayMode, ModeIsRememberedStoredAndLoggedOnChange) {
  ASSERT_TRUE(test::gtk_ready());
  WindowRig rig;
  // Set before any window exists: the call has no cell to write to, yet the mode must be
  // remembered so that the attach below starts in Fill.
  apply_display_mode(commands::NativeDisplayMode::Fill);
  EXPECT_EQ(last_display_mode(), commands::NativeDisplayMode::Fill);
  ASSERT_TRUE(rig.attach().ok());
  auto& p = rig.presentation();
  EXPECT_EQ(*p.display_mode_cell, commands::NativeDisplayMode::Fill);

  // Capturing starts only now, so the earlier switch to Fill is not counted. Of the three calls
  // below the repeated Original logs nothing, which leaves two lines.
  test::LogCapture capture;
  apply_display_mode(commands::NativeDisplayMode::Original);
  apply_display_mode(commands::NativeDisplayMode::Original);
  EXPECT_EQ(*p.display_mode_cell, commands::NativeDisplayMode::Original);
  EXPECT_EQ(last_display_mode(), commands::NativeDisplayMode::Original);
  apply_display_mode(commands::NativeDisplayMode::Fit);
  const auto lines = capture.matching("[NativeVideo] display mode changed to ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "[NativeVideo] display mode changed to Original");
  EXPECT_EQ(lines[1].message, "[NativeVideo] display mode changed to Fit");
  EXPECT_EQ(lines[0].target, LOG_TARGET);
}

}  // namespace
}  // namespace quillmarsh::native_video::platform::linux
