// One launch of the real shell with the fixture page, driven from a thread of
// the test: the window on the X server, the rendered page, the app and asset
// schemes, the page's commands through the real bridge, events, close
// requests, the window-state file, SIGTERM and exit. Web views are slow to
// start, so the checks share one launch.
#include "harness.h"
#include "shell/drag_source.h"
#include "shell/gtk_shell.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// A foreign origin on loopback: a page that tries the bridge from a frame,
// and an echo endpoint for the HTTP plugin.
constexpr const char* FRAME_PAGE = R"HTML(<!doctype html><html><body><script>
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmarsh;
const ask = (raw) => h.postMessage(raw).then((t) => JSON.parse(t), (e) => ({ ok: false, error: String(e) }));
(async () => {
  const out = { hasHandler: !!h };
  out.program = await ask(JSON.stringify({ cmd: 'echo', args: {} }));
  out.plugin = await ask(JSON.stringify({ cmd: 'plugin:window|is_maximized', args: {} }));
  out.forged = await ask('0'.repeat(64) + '\n' + JSON.stringify({ cmd: 'echo', args: {} }));
  try { parent.webkit.messageHandlers.quillmarsh.postMessage('x'); out.reachedParent = true; }
  catch (e) { out.reachedParent = false; }
  parent.postMessage(out, '*');
})();
</script></body></html>)HTML";

// The server is created on the test's main thread, so these answers are given by the loop the
// shell runs there. A request that blocked that loop while waiting for its answer would never get
// one.
void serve_loopback(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
  const std::string route = path;
  if (route == "/frame.html") {
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, FRAME_PAGE, std::strlen(FRAME_PAGE));
    return;
  }
  if (route == "/echo") {
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const char* header = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "X-Test");
    // Method, header and body are joined by spaces, so a POST with X-Test set to yes and the body
    // hello gives "POST yes hello". A missing header shows as a dash, and an empty body may come
    // as a null pointer with size 0.
    const std::string answer = std::string(soup_server_message_get_method(message)) + " " +
                               (header ? header : "-") + " " + std::string(data ? data : "", size);
    // The data pointer belongs to these bytes, so they are released only after the answer has
    // copied them.
    g_bytes_unref(bytes);
    soup_message_headers_append(soup_server_message_get_response_headers(message), "X-Echo", "yes");
    // With a null reason phrase libsoup fills in the standard one, "Created", which the HTTP check
    // expects as the status text.
    soup_server_message_set_status(message, 201, nullptr);
    // The body has to be copied, since the answer string is destroyed when this handler returns.
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, answer.data(), answer.size());
    return;
  }
  soup_server_message_set_status(message, 404, nullptr);
}

// Declared before the shell starts and destroyed after it has ended, so the port in base answers
// as long as the loop runs.
struct Loopback {
  SoupServer* server = nullptr;
  std::string base;
  Loopback() {
    server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, &serve_loopback, nullptr, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real number is
    // read back from the server's own address list.
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
      throw std::runtime_error(error->message);
    GSList* uris = soup_server_get_uris(server);
    base = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~Loopback() { g_object_unref(server); }
};

// The page runs `body` as an async function and reports its value under `key`.
std::string page_task(const std::string& key, const std::string& body) {
  // The key goes in as a JSON string, which is also a quoted JavaScript literal. A body that
  // throws reports an object with "thrown" under the same key, so the waiting test sees the error
  // at once instead of running into its timeout.
  return "(async () => { " + body + " })().then((value) => report(" + Json(key).dump() +
         ", value), (error) => report(" + Json(key).dump() + ", { thrown: String(error) }));";
}

// Channels run from 0 to 255 but are kept as int, so that differences between two pixels can be
// negative.
struct Pixel {
  int r, g, b;
};

Pixel pixel_at(GdkPixbuf* picture, int x, int y) {
  // Rows may be padded, so the offset uses the row stride and not width times channels. The caller
  // keeps x and y inside the picture; a fourth channel, if there is one, is ignored.
  const guchar* p = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                    x * gdk_pixbuf_get_n_channels(picture);
  return {p[0], p[1], p[2]};
}

bool near(Pixel pixel, Pixel wanted) {
  // Each channel may differ by up to 3, to absorb rounding in rendering: for a wanted red of 40,
  // 43 passes and 44 does not.
  return std::abs(pixel.r - wanted.r) <= 3 && std::abs(pixel.g - wanted.g) <= 3 && std::abs(pixel.b - wanted.b) <= 3;
}

std::string xprop(const std::string& window, const std::string& property) {
  return command_output({"xprop", "-id", window, property});
}

// The windows titled exactly `title`, visible ones only or all; ids one a line.
std::string windows_named(const std::string& title, bool only_visible = true) {
  std::vector<std::string> argv{"xdotool", "search"};
  if (only_visible) argv.push_back("--onlyvisible");
  // xdotool reads the name as a regular expression, hence the anchors; without them a longer title
  // containing this one would match too. The title itself is not escaped, so it must hold no
  // characters special to a pattern.
  argv.insert(argv.end(), {"--name", "^" + title + "$"});
  return command_output(argv);
}

// Waits until a window titled `title` is visible (or gone, with `shown` false);
// the first id, or empty.
std::string wait_window(const std::string& title, bool shown = true) {
  // The test ids.empty() != shown serves both directions: with shown true it holds once there are
  // ids, with shown false once there are none. Running out of time is a non-fatal failure here, so
  // callers that need the id check it for emptiness themselves.
  std::string found;
  EXPECT_TRUE(eventually_is([&] { return windows_named(title); },
                            [shown](const std::string& ids) { return ids.empty() != shown; }, 30s, &found))
      << (shown ? "no visible window " : "still a visible window ") << title;
  // Without a newline, find gives npos and the whole string is kept, which also covers the empty
  // one.
  return found.substr(0, found.find('\n'));
}

void check_window_on_screen() {
  // A fatal check in this function returns from this function alone; the scenario that called it
  // goes on.
  const auto id = wait_window("Hollowmere");
  ASSERT_FALSE(id.empty()) << "no visible window titled Hollowmere";
  EXPECT_NE(command_output({"xdotool", "getwindowgeometry", id}).find("Geometry: 1280x800"), std::string::npos);
  EXPECT_EQ(command_output({"xdotool", "getwindowname", id}), "Hollowmere\n");
  // No title bar or border: GTK asks for none and the window manager adds none.
  EXPECT_NE(xprop(id, "_MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos) << xprop(id, "_MOTIF_WM_HINTS");
  EXPECT_NE(xprop(id, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos) << xprop(id, "_NET_FRAME_EXTENTS");
  // Centred on the 1920 x 1080 screen, once the window manager manages it.
  const std::regex managed(R"(\S+\s+\S+\s+(-?\d+)\s+(-?\d+)\s+(\d+)\s+(\d+)\s+\S+\s+Hollowmere)");
  // Each wmctrl row holds id, desktop, x, y, width, height, host and title. The pattern skips the
  // first two, captures the four numbers and steps over the host. The position may be negative, so
  // x and y allow a sign.
  std::string listing;
  ASSERT_TRUE(eventually_is([] { return command_output({"wmctrl", "-lG"}); },
                            [&](const std::string& text) { return std::regex_search(text, managed); }, 30s, &listing));
  // The match keeps iterators into listing, so listing must stay alive and unchanged while row is
  // read. The search is repeated here because the polling one kept no captures.
  std::smatch row;
  ASSERT_TRUE(std::regex_search(listing, row, managed)) << listing;
  EXPECT_EQ(row[3], "1280");
  EXPECT_EQ(row[4], "800");
  // Centred means (1920 - 1280) / 2 = 320 from the left and (1080 - 800) / 2 = 140 from the top,
  // with two pixels of tolerance.
  EXPECT_NEAR(std::stoi(row[1]), 320, 2);
  EXPECT_NEAR(std::stoi(row[2]), 140, 2);
}

void check_screenshot() {
  // Screen coordinates. The window covers x from 320 to 1599 and y from 140 to 939, so these are
  // its centre and points about ten pixels in from the top left and bottom right corners.
  constexpr std::pair<int, int> INSIDE[] = {{960, 540}, {330, 150}, {1590, 930}};
  // The page paints a moment after it ran its script.
  GdkPixbuf* pixels = nullptr;
  // The result is not used: when the time runs out, the checks below judge the last picture and
  // name the point that has the wrong colour.
  eventually(
      [&] {
        // Each attempt replaces the picture of the one before, which is released first; the last
        // one is kept for the checks after the loop.
        if (pixels) g_object_unref(pixels);
        // GDK belongs to the main thread, so the scenario thread has the loop take the picture and
        // waits for the pointer.
        pixels = on_main_loop([] {
          GdkWindow* root = gdk_get_default_root_window();
          return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        });
        return pixels && std::ranges::all_of(INSIDE, [&](auto at) {
                 return near(pixel_at(pixels, at.first, at.second), {40, 170, 90});
               });
      },
      30s);
  ASSERT_NE(pixels, nullptr);
  // The page's style paints the whole window; the screen around it stays bare.
  for (auto [x, y] : INSIDE)
    EXPECT_TRUE(near(pixel_at(pixels, x, y), {40, 170, 90})) << x << "," << y;
  // The point 100, 100 lies left of 320 and above 140, so it is outside the window; the page's
  // colour there would mean the window covers more than it should.
  EXPECT_FALSE(near(pixel_at(pixels, 100, 100), {40, 170, 90}));
  g_object_unref(pixels);
}

std::string fetch_info_script() {
  // The page hashes the bytes it received, so the test can compare bodies without passing them
  // through the bridge. Each hash byte is padded to two hex digits (10 becomes 0a), and a header
  // that is absent comes back as null.
  return R"JS(
  const info = async (path) => {
    const response = await fetch(path);
    const bytes = await response.arrayBuffer();
    const digest = await crypto.subtle.digest('SHA-256', bytes);
    return { status: response.status, type: response.headers.get('content-type'),
             policy: response.headers.get('content-security-policy'),
             sha: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
  };
  const out = {};
  for (const path of ['/', '/index.html', '/settings/network', '/assets/index-Stale123.js', '/icon.png', '/logo.png'])
    out[path] = await info(path);
  return out;)JS";
}

}  // namespace

// Two threads work here. The test's own thread blocks in run_gtk_shell and runs the hooks, while
// the scenario thread, started from setup, drives the page, the X tools and the shell and waits on
// reports for what the hooks saw. The locals declared before the hooks are used by both, so the
// thread must be joined before this function returns. The scenario's steps build on each other:
// window, commands, dialogs, drag, closing.
TEST(ShellWindow, OneLaunchCoversTheWindowThePageAndTheBridge) {
  const auto& page = test_page();
  Loopback loopback;
  TempDir files;
  const auto library = files / "library";
  std::filesystem::create_directories(library);
  {
    std::ofstream(library / "inside.png", std::ios::binary) << png_bytes(7, 5, false);
    // The same picture as inside.png, so when it fails to load later, its content cannot be the
    // reason.
    std::ofstream(files / "outside.png", std::ios::binary) << png_bytes(7, 5, false);
  }
  // The link lies inside the allowed directory but points out of it, so a check of the plain path
  // would let it through; the scope has to look at where it leads.
  std::filesystem::create_symlink(files / "outside.png", library / "escape.png");

  // A second window, put back where an earlier run left it.
  const auto state_file = std::filesystem::path(g_get_user_config_dir()) / "com.quillmarsh.app" / ".window-state.json";
  // The file must be in place before the shell starts, since the second window takes its place
  // from it. At 1660, 950 with 250 x 120 it ends at 1910, 1070, within the screen and clear of the
  // main window, which ends at x 1600. The main window has no entry.
  std::filesystem::create_directories(state_file.parent_path());
  std::ofstream(state_file) << R"({"second": {"width": 250, "height": 120, "x": 1660, "y": 950, "maximized": false,
                                  "visible": true, "decorated": false, "fullscreen": false}})";

  Reports reports;
  // Written on one thread and read on the other without a lock, hence atomic.
  std::atomic<int> close_requests = 0;
  std::atomic<bool> closing_allowed = false;
  // Needs no lock: the run-event hook fills it, and the test reads it after the loop has ended.
  std::vector<std::string> run_events;
  std::thread scenario;

  shell::Hooks hooks;
  hooks.setup = [&](shell::Shell& shell) {
    // The configured windows already exist when setup runs, and an unknown label gives null.
    EXPECT_NE(shell.window("main"), nullptr);
    EXPECT_EQ(shell.window("other"), nullptr);
    EXPECT_EQ(shell.log_dir(), std::filesystem::path(g_get_user_data_dir()) / "com.quillmarsh.app" / "logs");
    EXPECT_EQ(shell.resource_dir(), std::filesystem::canonical("/proc/self/exe").parent_path());
    shell.asset_scope()->allow_directory(library, true);
    // The scenario waits for things the loop has to do, so it cannot run inside setup, which must
    // return first. The capture binds the shell object itself, which outlives setup's parameter.
    scenario = std::thread([&, &shell = shell] {
      // Fatal checks return from the body; the loop is ended either way.
      auto body = [&] {
      const auto ready = reports.wait("ready", 60s);
      // The fallbacks are the failing answers: a report without inlineRan counts as true and
      // fails, one without ownPostMessage counts as false and fails.
      EXPECT_EQ(ready.value("href", ""), "quillmarsh://localhost/index.html");
      EXPECT_EQ(ready.value("inlineRan", true), false) << "the page's policy must block inline scripts";
      EXPECT_EQ(ready.value("ownPostMessage", false), true);
      ASSERT_FALSE(ready.is_null());

      check_window_on_screen();
      check_screenshot();
      // This handle is kept to the end of the scenario, past the closing of the window, where its
      // calls are expected to fail quietly.
      auto window = shell.window("main");
      auto size = window->inner_size();
      ASSERT_TRUE(size);
      EXPECT_EQ(size->width, 1280u);
      EXPECT_EQ(size->height, 800u);

      // Plugin commands: allowed ones run, the rest are refused; program commands.
      window->eval(page_task("ipc", R"JS(
        const r = {};
        // The window manager answers in its own time: poll until the answer settles.
        const until = async (cmd, settled) => {
          for (let i = 0; i < 50; ++i) {
            const a = await invoke(cmd);
            if (settled(a.value)) return a;
            await new Promise((s) => setTimeout(s, 100));
          }
          return await invoke(cmd);
        };
        r.maximize = await invoke('plugin:window|maximize');
        r.maximized = await until('plugin:window|is_maximized', (v) => v === true);
        r.unmaximize = await invoke('plugin:window|unmaximize');
        r.unmaximized = await until('plugin:window|is_maximized', (v) => v === false);
        r.innerSize = await until('plugin:window|inner_size', (v) => v.width === 1280 && v.height === 800);
        r.title = await invoke('plugin:window|title');
        r.version = await invoke('plugin:app|version');
        r.name = await invoke('plugin:app|name');
        r.setSize = await invoke('plugin:window|set_size', { value: { width: 10, height: 10 } });
        r.toggle = await invoke('plugin:window|toggle_maximize');
        r.readText = await invoke('plugin:clipboard-manager|read_text');
        r.log = await invoke('plugin:log|log', { level: 3, message: 'x' });
        r.ftp = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: 'ftp://127.0.0.1/x', headers: [] } });
        r.menu = await invoke('plugin:menu|new');
        r.badEdge = await invoke('plugin:window|start_resize_dragging', { value: 'Diagonal' });
        r.otherWindow = await invoke('plugin:window|is_visible', { label: 'nope' });
        r.echo = await invoke('echo', { someKey: [1, 2] });
        r.refuse = await invoke('refuse');
        r.later = await invoke('later');
        r.unknown = await invoke('no_such_command');
        r.webviewSize = await invoke('plugin:webview|webview_size');
        r.autostart = [await invoke('plugin:autostart|is_enabled'), await invoke('plugin:autostart|enable'),
                       await invoke('plugin:autostart|is_enabled'), await invoke('plugin:autostart|disable'),
                       await invoke('plugin:autostart|is_enabled')].map((a) => a.value);
        const icon = new Uint8Array(await (await fetch('/icon.png')).arrayBuffer());
        r.clipboard = await invoke('plugin:clipboard-manager|write_image', { image: Array.from(icon) });
        r.openFile = await invoke('plugin:shell|open', { path: 'file:///etc/passwd' });
        r.badArgs = JSON.parse(await window.webkit.messageHandlers.quillmarsh.postMessage(JSON.stringify({ cmd: 'echo', args: [1] })));
        return r;)JS"));
      // Each of the script's three polls pauses at most 50 times 100 ms, or 5 s, so even 15 s of
      // pauses stay below the 30 s this waits.
      const auto ipc = reports.wait("ipc");
      const Json ok_null = {{"ok", true}, {"value", nullptr}};
      EXPECT_EQ(ipc["maximize"], ok_null);
      EXPECT_EQ(ipc["maximized"], (Json{{"ok", true}, {"value", true}}));
      EXPECT_EQ(ipc["unmaximize"], ok_null);
      EXPECT_EQ(ipc["unmaximized"], (Json{{"ok", true}, {"value", false}}));
      EXPECT_EQ(ipc["innerSize"], (Json{{"ok", true}, {"value", {{"width", 1280}, {"height", 800}}}}));
      EXPECT_EQ(ipc["title"]["value"], "Hollowmere");
      EXPECT_EQ(ipc["version"]["value"], "2.1.0");
      EXPECT_EQ(ipc["name"]["value"], "Hollowmere");
      // These four are refused before they run, so just the shared part of the message is
      // compared; toggle is refused although maximize and unmaximize are allowed.
      for (const char* refused : {"setSize", "toggle", "readText", "log"}) {
        EXPECT_EQ(ipc[refused]["ok"], false) << refused;
        EXPECT_NE(ipc[refused].value("error", "").find("not allowed"), std::string::npos) << ipc[refused];
      }
      // From here on each failure has its own cause, such as the address, the command, the
      // argument or the label, so the whole answer is compared to tell them apart.
      EXPECT_EQ(ipc["ftp"], (Json{{"ok", false}, {"error", "url not allowed on the configured scope: ftp://127.0.0.1/x"}}));
      EXPECT_EQ(ipc["menu"], (Json{{"ok", false}, {"error", "plugin:menu|new is not supported"}}));
      EXPECT_EQ(ipc["badEdge"], (Json{{"ok", false}, {"error", "unknown resize direction: Diagonal"}}));
      EXPECT_EQ(ipc["otherWindow"], (Json{{"ok", false}, {"error", "window not found: nope"}}));
      // The label is added on the program's side, and the argument name arrives as the page wrote
      // it, with its capital K.
      EXPECT_EQ(ipc["echo"], (Json{{"ok", true}, {"value", {{"label", "main"}, {"args", {{"someKey", {1, 2}}}}}}}));
      EXPECT_EQ(ipc["refuse"], (Json{{"ok", false}, {"error", "refused by the program"}}));
      EXPECT_EQ(ipc["later"], (Json{{"ok", true}, {"value", "answered from another thread"}}));
      EXPECT_EQ(ipc["unknown"], (Json{{"ok", false}, {"error", "command no_such_command not found"}}));
      // This request went straight to the message handler with args as an array instead of an
      // object; what counts is the refusal, not its wording.
      EXPECT_EQ(ipc["badArgs"]["ok"], false);
      EXPECT_EQ(ipc["webviewSize"]["value"], (Json{{"width", 1280}, {"height", 800}}));
      // The five answers in call order: off, enable answers null, on, disable answers null, off.
      // The setting thus ends as it began.
      EXPECT_EQ(ipc["autostart"], (Json{false, nullptr, true, nullptr, false}));
      EXPECT_EQ(ipc["clipboard"], ok_null);
      // Asks the clipboard itself, since the command's own answer would not prove that an image
      // arrived there. GTK calls have to run on the main loop.
      EXPECT_TRUE(on_main_loop([] { return gtk_clipboard_wait_is_image_available(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)); }));
      EXPECT_EQ(ipc["openFile"],
                (Json{{"ok", false}, {"error", "only http, https, mailto and tel links may be opened: file:///etc/passwd"}}));
      // Maximizing and back told the page about both sizes.
      reports.wait_for("event:window-resized", [](const Json& v) { return v == Json{{"width", 1920}, {"height", 1080}}; });
      // The search starts at the first stored report, so the two waits prove that both sizes were
      // reported, not in which order.
      reports.wait_for("event:window-resized", [](const Json& v) { return v == Json{{"width", 1280}, {"height", 800}}; });

      // The second window came back where its saved state put it; the
      // capability is the main window's only, the program's commands are not.
      reports.wait("second:ready", 30s);
      const auto second_id = wait_window("Second");
      ASSERT_FALSE(second_id.empty());
      // The window manager places it a moment after it is mapped.
      EXPECT_TRUE(eventually_is([&] { return command_output({"xdotool", "getwindowgeometry", second_id}); },
                                [](const std::string& geometry) {
                                  // Position and size must both fit in one reading; a window that
                                  // is still being moved or resized is asked again.
                                  return geometry.find("Position: 1660,950") != std::string::npos &&
                                         geometry.find("Geometry: 250x120") != std::string::npos;
                                },
                                30s));
      shell.window("second")->eval(page_task("probe", R"JS(
        return { plugin: await invoke('plugin:window|is_maximized'), echo: await invoke('echo', { from: 2 }) };)JS"));
      // The page reports under "probe"; the command hook puts "second:" in front, because the
      // report came from that window.
      const auto from_second = reports.wait("second:probe");
      EXPECT_EQ(from_second["plugin"],
                (Json{{"ok", false},
                      {"error", "plugin:window|is_maximized not allowed on window \"second\""},
                      {"refused", true}}));
      EXPECT_EQ(from_second["echo"], (Json{{"ok", true}, {"value", {{"label", "second"}, {"args", {{"from", 2}}}}}}));

      // Dialogs are modal to the window and answer when the user closes them.
      // A dialog's window exists before it is mapped; keys go to it once it shows.
      auto answer_dialog = [](const std::string& title, const std::string& key) {
        // A missing dialog ends this lambda alone; the wait for the page's answer that follows
        // each call then fails as well.
        const auto found = wait_window(title);
        ASSERT_FALSE(found.empty()) << "no dialog " << title;
        // The key is part of the same xdotool command, after the synchronous activation, so it is
        // not sent before the dialog is the active window.
        command_output({"xdotool", "windowactivate", "--sync", found, "key", key});
      };
      window->eval(page_task("confirm", "return await invoke('plugin:dialog|confirm', "
                                        "{ message: 'Go on?', title: 'Question', okLabel: 'Go' });"));
      // Return presses the default button, here the one labelled Go, and gives true.
      answer_dialog("Question", "Return");
      EXPECT_EQ(reports.wait("confirm"), (Json{{"ok", true}, {"value", true}}));
      window->eval(page_task("ask", "return await invoke('plugin:dialog|ask', { message: 'Sure?', title: 'Asking' });"));
      answer_dialog("Asking", "Escape");
      // Dismissing a question counts as no and gives false, whereas dismissing the folder dialog
      // gives null, as there is no path to return.
      EXPECT_EQ(reports.wait("ask"), (Json{{"ok", true}, {"value", false}}));
      window->eval(page_task("folder", "return await invoke('plugin:dialog|open', { options: { directory: true, "
                                       "multiple: false, title: 'Select folder to watch' } });"));
      answer_dialog("Select folder to watch", "Escape");
      EXPECT_EQ(reports.wait("folder"), (Json{{"ok", true}, {"value", nullptr}}));

      // The program's own open-file dialog: shown on the main loop, modal to
      // the window, while the calling thread waits for the user's answer.
      EXPECT_TRUE(on_main_loop([&] {
        // The exception is caught inside the job: it must not pass through GLib's C code, and it
        // would leave the promise that the scenario waits on without a value.
        try {
          shell.pick_file({});
        } catch (const std::logic_error&) {
          return true;
        }
        return false;
      })) << "the main thread must not wait for a dialog";
      // Runs `act` on the dialog once it shows; false when no dialog came.
      auto on_file_dialog = [](const std::function<bool(GtkFileChooserDialog*)>& act) {
        // Each attempt is a separate job on the loop, so the dialog can go on working in between.
        // When act returns false it is called again on the next attempt, so it must bear being
        // repeated.
        return eventually(
            [&] {
              return on_main_loop([&] {
                GList* windows = gtk_window_list_toplevels();
                bool acted = false;
                for (GList* entry = windows; entry && !acted; entry = entry->next)
                  if (GTK_IS_FILE_CHOOSER_DIALOG(entry->data) && gtk_widget_get_visible(GTK_WIDGET(entry->data)))
                    acted = act(GTK_FILE_CHOOSER_DIALOG(entry->data));
                // The list belongs to the caller but the windows in it do not, so the list alone
                // is freed.
                g_list_free(windows);
                return acted;
              });
            },
            30s);
      };
      const auto inside = (library / "inside.png").string();
      // pick_file blocks its caller until the user answers, so it gets a thread of its own and
      // leaves the scenario free to play the user.
      auto picking = std::async(std::launch::async, [&] { return shell.pick_file({{"Media files", {"png", "mp4"}}}); });
      EXPECT_TRUE(on_file_dialog([&](GtkFileChooserDialog* dialog) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_NE(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        EXPECT_EQ(g_slist_length(filters), 1u);
        if (filters) {
          EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Media files");
        }
        // As with the window list, the filters still belong to the dialog and just the list is
        // freed.
        g_slist_free(filters);
        gtk_file_chooser_set_filename(chooser, inside.c_str());
        return true;
      })) << "no file dialog";
      // The folder loads in the background; the user answers once the file shows as chosen.
      EXPECT_TRUE(on_file_dialog([&](GtkFileChooserDialog* dialog) {
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // A std::string on the left makes this a comparison of text, not of pointers; the null
        // test before it covers a dialog that has no choice yet.
        const bool ready = chosen && inside == chosen;
        g_free(chosen);
        if (ready) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return ready;
      }));
      const auto picked = picking.get();
      // Two levels can be empty: the whole result, as after Cancel below, and the path within it.
      ASSERT_TRUE(picked && picked->path);
      EXPECT_EQ(*picked->path, library / "inside.png");
      // The earlier get left the future empty, so assigning a new one does not wait for anything.
      picking = std::async(std::launch::async, [&] { return shell.pick_file({{"Media files", {"png"}}}); });
      EXPECT_TRUE(on_file_dialog([](GtkFileChooserDialog* dialog) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return true;
      }));
      EXPECT_FALSE(picking.get().has_value());

      // A framed page of another origin reaches neither kind of command.
      window->eval("const frame = document.createElement('iframe'); frame.src = " +
                   Json(loopback.base + "/frame.html").dump() + "; document.body.appendChild(frame);");
      const auto framed = reports.wait("frame-message");
      // The handler object is visible in the frame, so the refusals that follow are real answers
      // to its requests and not the result of a missing handler.
      EXPECT_EQ(framed["hasHandler"], true);
      EXPECT_EQ(framed["program"]["ok"], false);
      EXPECT_EQ(framed["plugin"]["ok"], false);
      EXPECT_EQ(framed["forged"]["ok"], false);
      EXPECT_EQ(framed["reachedParent"], false);
      // The one echo is from the "ipc" script. A request from the frame that got through would
      // have made it two, whatever answer the frame was given.
      EXPECT_EQ(reports.all("echo-from-main").size(), 1u) << "only the main page's own echo may arrive";

      // The HTTP plugin sends from the program, off the main thread.
      window->eval(page_task("http", "const base = " + Json(loopback.base).dump() + ";" + R"JS(
        const made = await invoke('plugin:http|fetch', { clientConfig: { method: 'POST', url: base + '/echo',
          headers: [['X-Test', 'yes']], data: btoa('hello'), connectTimeout: 5000 } });
        const rid = made.value.rid;
        const sent = await invoke('plugin:http|fetch_send', { rid });
        const body = await invoke('plugin:http|fetch_read_body', { rid });
        const again = await invoke('plugin:http|fetch_read_body', { rid });
        return { sent: sent.value, body: atob(body.value), again };)JS"));
      const auto http = reports.wait("http");
      // The word hello went out as base64, was sent decoded, came back in the server's answer and
      // was decoded by the page.
      EXPECT_EQ(http["body"], "POST yes hello");
      EXPECT_EQ(http["sent"]["status"], 201);
      EXPECT_EQ(http["sent"]["statusText"], "Created");
      EXPECT_EQ(http["sent"]["url"], loopback.base + "/echo");
      // The server adds headers of its own, so the test looks for this one pair in the dumped list
      // instead of comparing the whole list.
      EXPECT_NE(http["sent"]["headers"].dump().find("[\"X-Echo\",\"yes\"]"), std::string::npos) << http["sent"];
      // The body is handed out once; a second read with the same rid fails.
      EXPECT_EQ(http["again"]["ok"], false);

      // The app scheme, as the page itself fetches it.
      window->eval(page_task("scheme", fetch_info_script()));
      const auto scheme = reports.wait("scheme");
      // A SHA-256 value has 32 bytes, which base64 writes as 43 characters and one equals sign.
      const std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
      // All four paths must give the index page with status 200: the page's own routes and an
      // asset name that no longer exists fall back to it, and the hash proves that the body is the
      // same.
      for (const char* path : {"/", "/index.html", "/settings/network", "/assets/index-Stale123.js"}) {
        const auto& answer = scheme[path];
        EXPECT_EQ(answer["status"], 200) << path;
        EXPECT_EQ(answer["type"], "text/html") << path;
        EXPECT_EQ(answer["sha"], sha256_hex(page.plain("/index.html"))) << path;
        const auto policy = answer.value("policy", "");
        // The default-built iterator marks the end, so the distance is the number of hashes in the
        // policy; it must be two.
        EXPECT_EQ(std::distance(std::sregex_iterator(policy.begin(), policy.end(), hash), {}), 2) << policy;
      }
      EXPECT_EQ(scheme["/icon.png"]["type"], "image/png");
      EXPECT_EQ(scheme["/icon.png"]["sha"], sha256_hex(page.plain("/icon.png")));
      EXPECT_EQ(scheme["/logo.png"]["sha"], sha256_hex(page.plain("/logo.png")));
      // The policy goes with the HTML answers; the picture has no such header, which the script
      // reports as null.
      EXPECT_TRUE(scheme["/icon.png"]["policy"].is_null());

      // The asset scheme serves the scope and nothing else.
      window->eval(page_task("assets", "const files = " +
                                           Json{{"inside", (library / "inside.png").string()},
                                                {"outside", (files / "outside.png").string()},
                                                {"escape", (library / "escape.png").string()}}
                                               .dump() +
                                           ";" + R"JS(
        const load = (path) => new Promise((done) => {
          const img = new Image();
          img.onload = () => done({ loaded: true, width: img.naturalWidth });
          img.onerror = () => done({ loaded: false });
          img.src = 'asset://localhost/' + encodeURIComponent(path);
        });
        return { inside: await load(files.inside), outside: await load(files.outside), escape: await load(files.escape) };)JS"));
      const auto assets = reports.wait("assets");
      // The width of 7 shows that the picture was really decoded, not just that some answer came.
      EXPECT_EQ(assets["inside"], (Json{{"loaded", true}, {"width", 7}}));
      EXPECT_EQ(assets["outside"]["loaded"], false);
      EXPECT_EQ(assets["escape"]["loaded"], false);

      // Events reach the page's dispatcher.
      shell.emit("test-event", Json{{"n", 1}});
      // No window has this label, so neither page may hear of it.
      shell.emit_to("elsewhere", "not-for-main", Json{{"n", 2}});
      shell.emit_to("main", "only-main", Json{{"n", 3}});
      window->eval("invoke('plugin:event|emit', { event: 'from-page', payload: { n: 4 } });");
      EXPECT_EQ(reports.wait("event:test-event"), (Json{{"n", 1}}));
      EXPECT_EQ(reports.wait("event:only-main"), (Json{{"n", 3}}));
      EXPECT_EQ(reports.wait("event:from-page"), (Json{{"n", 4}}));
      // Checked after events sent later have arrived; checked earlier, it could pass merely
      // because a stray event was still on its way.
      EXPECT_TRUE(reports.all("event:not-for-main").empty());
      // An event sent without a target reaches the second window as well, while the one sent to
      // main does not.
      EXPECT_EQ(reports.wait("second:event:test-event"), (Json{{"n", 1}}));
      EXPECT_TRUE(reports.all("second:event:only-main").empty());

      // Files dragged from another application and dropped on the window go to
      // the program with their paths and the drop position.
      on_main_loop([&] { make_drag_source({library / "inside.png", files / "outside.png"}); });
      ASSERT_FALSE(wait_window("Drag source").empty());
      // The drop lands where the window last saw the drag, so the button is
      // let go only once the window has seen it over its middle (a loaded
      // machine can lag behind the pointer by more than any fixed pause).
      on_main_loop([&] {
        // Finds the main window's web view from GTK's own list: a top-level window whose child is
        // a web view and whose title is Hollowmere. The title rules out the second window, the
        // child rules out the drag source.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
          auto* top = GTK_WINDOW(item->data);
          GtkWidget* view = gtk_bin_get_child(GTK_BIN(top));
          if (!view || !WEBKIT_IS_WEB_VIEW(view) || g_strcmp0(gtk_window_get_title(top), "Hollowmere") != 0) continue;
          g_signal_connect(view, "drag-motion",
                           G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer sink) -> gboolean {
                             // Runs on the main loop while the scenario waits on the same object,
                             // which locks for itself. Returning FALSE leaves the drag to the
                             // handlers that would have had it anyway.
                             static_cast<Reports*>(sink)->put("drag-motion", Json{{"x", x}, {"y", y}});
                             return FALSE;
                           }),
                           &reports);
        }
        g_list_free(toplevels);
      });
      // The button goes down at 60, 60 and the pointer moves on in steps with pauses, as GTK
      // starts a drag once the pointer has moved some way with the button held. It ends at the
      // middle of the screen with the button still down.
      command_output({"xdotool", "mousemove", "--sync", "60", "60", "mousedown", "1", "sleep", "0.2", "mousemove",
                      "--sync", "90", "90", "sleep", "0.2", "mousemove", "--sync", "500", "400", "sleep", "0.2",
                      "mousemove", "--sync", "960", "540"});
      // Positions are relative to the view: 960 - 320 = 640 and 540 - 140 = 400, the middle of the
      // 1280 x 800 window.
      reports.wait_for("drag-motion", [](const Json& at) { return at == Json{{"x", 640}, {"y", 400}}; });
      command_output({"xdotool", "mouseup", "1"});
      const auto drop = reports.wait("drop");
      // Both paths arrive, in the order they were offered, although outside.png is not in the
      // asset scope.
      EXPECT_EQ(drop["paths"], (Json{(library / "inside.png").string(), (files / "outside.png").string()}));
      EXPECT_EQ(drop["position"], (Json{{"x", 640}, {"y", 400}}));
      EXPECT_EQ(drop["window"], "main");

      // A close request reaches the program, which keeps the window.
      window->eval(page_task("close", "return await invoke('plugin:window|close');"));
      // The command succeeds once the request is made; it does not say whether the window closed.
      EXPECT_EQ(reports.wait("close"), ok_null);
      EXPECT_EQ(reports.wait("close-requested"), "main");
      // The hook counts before it reports, so once the report is here the count is up to date.
      EXPECT_EQ(close_requests.load(), 1);
      EXPECT_NE(shell.window("main"), nullptr);
      EXPECT_FALSE(windows_named("Hollowmere").empty());

      // Hide and show from another thread; the page hears the focus go and come back.
      EXPECT_TRUE(window->hide());
      // With shown false the wait ends when no visible window has the title, and the returned id
      // is then empty.
      EXPECT_TRUE(wait_window("Hollowmere", false).empty());
      EXPECT_TRUE(window->show());
      EXPECT_TRUE(window->unminimize());
      EXPECT_TRUE(window->set_focus());
      reports.wait_for("event:window-focus-changed", [](const Json& v) { return v == Json{{"focused", false}}; });
      reports.wait_for("event:window-focus-changed", [](const Json& v) { return v == Json{{"focused", true}}; });
      EXPECT_TRUE(window->set_hardware_acceleration_on_demand());

      // The window-state file, written on demand.
      ASSERT_TRUE(shell.save_window_state(shell::window_state_flags::ALL));
      const auto saved = Json::parse(std::ifstream(state_file), nullptr, false);
      // The file written before the launch had no entry for main, so these values come from this
      // run. They also show that maximizing and hiding earlier left no trace.
      EXPECT_EQ(saved["main"]["width"], 1280) << saved;
      EXPECT_EQ(saved["main"]["height"], 800);
      EXPECT_EQ(saved["main"]["maximized"], false);
      EXPECT_EQ(saved["main"]["visible"], true);
      EXPECT_EQ(saved["main"]["decorated"], false);

      // SIGTERM asks to exit without a code; the program may refuse it.
      ::kill(::getpid(), SIGTERM);
      // The first refused exit. The hook reports how many run events there were so far: ready and
      // this request make 2.
      reports.wait("exit-without-code");

      // Once the program lets windows close, they close; with the last one
      // gone the shell asks to exit (without a code) and the program decides.
      closing_allowed = true;
      // The second window goes first: the calls come from the main page, which could not ask for
      // anything after its own window closed.
      window->eval("invoke('plugin:window|close', { label: 'second' }).then(() => invoke('plugin:window|close'));");
      // Waits for the value 3, since the report from SIGTERM, with the value 2, is still stored
      // under this key and would satisfy a plain wait.
      reports.wait_for("exit-without-code", [](const Json& v) { return v == 3; });
      EXPECT_EQ(shell.window("main"), nullptr);
      EXPECT_EQ(shell.window("second"), nullptr);
      // The handle outlives its window: calls on it do not crash but answer false or an empty
      // optional.
      EXPECT_FALSE(window->show());
      EXPECT_EQ(window->inner_size(), std::nullopt);
      };
      body();
      // Unlike the two requests before, this one carries a code, so the run-event hook lets it
      // through and the loop ends.
      shell.exit(0);
    });
  };
  hooks.on_command = [&](shell::Shell&, shell::Invocation call) {
    if (call.command == "test_report") {
      const auto key = call.args.value("key", "");
      // Reports from windows other than main get the label as a prefix, so "ready" from the second
      // window is stored as "second:ready". A report without a value is stored as null.
      reports.put(call.window_label == "main" ? key : call.window_label + ":" + key, call.args.value("value", Json()));
      call.responder->resolve(nullptr);
    } else if (call.command == "echo") {
      call.responder->resolve(Json{{"label", call.window_label}, {"args", call.args}});
      reports.put("echo-from-" + call.window_label, call.args);
    } else if (call.command == "refuse") {
      call.responder->reject("refused by the program");
    } else if (call.command == "later") {
      // The thread takes its own copy of the responder, as call is gone once this handler has
      // returned.
      std::thread([responder = call.responder] { responder->resolve("answered from another thread"); }).detach();
    } else {
      // False means the program does not know the command; the page then gets the "command
      // no_such_command not found" error.
      return false;
    }
    return true;
  };
  hooks.on_window_event = [&](shell::Shell&, shell::Window& window, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEvent::Kind::DragDrop)
      reports.put("drop", Json{{"paths", event.paths},
                               {"position", {{"x", event.position.x}, {"y", event.position.y}}},
                               {"window", window.label()}});
    if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
    ++close_requests;
    // The decision is made before the report, so a scenario woken by it finds the event already
    // settled.
    if (!closing_allowed) event.prevent_close();
    reports.put("close-requested", window.label());
  };
  hooks.on_run_event = [&](shell::Shell&, shell::RunEvent& event) {
    switch (event.kind) {
      case shell::RunEvent::Kind::Ready: run_events.push_back("ready"); break;
      case shell::RunEvent::Kind::Exit: run_events.push_back("exit"); break;
      case shell::RunEvent::Kind::ExitRequested:
        // A request with a code is recorded and allowed to proceed. One without a code is refused,
        // which keeps the loop running through SIGTERM and the closing of the last window.
        if (event.exit_code) {
          run_events.push_back("exit-requested " + std::to_string(*event.exit_code));
        } else {
          run_events.push_back("exit-requested");
          event.prevent_exit();
          // Taken after the push, so the number includes this request: 2 for the first refusal and
          // 3 for the second.
          reports.put("exit-without-code", static_cast<int>(run_events.size()));
        }
        break;
      case shell::RunEvent::Kind::Other: break;
    }
  };

  auto context = test_context(page);
  // A copy of the first window's settings, so whatever is not changed below is the same for both
  // windows.
  auto second = context->config.windows.front();
  second.label = "second";
  second.title = "Second";
  // Centring would compete with the saved position, and taking the focus would disturb the checks
  // on the main window.
  second.center = false;
  second.focus = false;
  // The minimum has to be no larger than the saved 250 x 120, or that size could not be restored.
  second.min_width = 200;
  second.min_height = 100;
  context->config.windows.push_back(second);

  const int code = shell::run_gtk_shell(std::move(context), std::move(hooks));
  // The thread exists only if setup ran. It is joined before the checks because it uses this
  // function's locals and may still be returning from exit.
  if (scenario.joinable()) scenario.join();
  EXPECT_EQ(code, 0);
  // In order: start, the refused SIGTERM, the refused exit after the last window closed, the
  // scenario's own exit with code 0, and the end.
  EXPECT_EQ(run_events,
            (std::vector<std::string>{"ready", "exit-requested", "exit-requested", "exit-requested 0", "exit"}));
  // Counted again now that nothing can arrive any more; the second window's echo is stored under
  // its own key and does not add to this.
  EXPECT_EQ(reports.all("echo-from-main").size(), 1u);
}
