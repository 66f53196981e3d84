// Settings › Servers in the real window: a second program on another loopback port is added through the page
// as a user adds it, connected to over plain HTTP and through a TLS front, and remembered across a restart.
#include "program/page_control.h"
#include "program/program_run.h"
#include "shell/reports.h"
#include "support/eventually.h"
#include "support/media_fixtures.h"
#include "support/secret_service.h"
#include "support/tls_certificates.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <array>
#include <atomic>
#include <memory>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto with_error = asio::as_tuple(asio::use_awaitable);
const char* const PICTURES[] = {"remote-red.png", "remote-blue.png"};

// The whole screen as it is now, saved under the build's test-output folder.
void screenshot(const std::string& name) {
  static const bool display_open = gtk_init_check(nullptr, nullptr);
  if (!display_open) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!picture) return;
  std::filesystem::create_directories(test_output_dir());
  gdk_pixbuf_save(picture, (test_output_dir() / name).c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

// The same once the screen has stopped changing (two grabs 300 ms apart agree, within 10 s).
void settled_screenshot(const std::string& name) {
  screenshot(name);  // opens the display
  if (!gdk_display_get_default()) return;
  std::string previous;
  eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* picture =
            gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        if (!picture) return false;
        std::string now(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(picture)), gdk_pixbuf_get_byte_length(picture));
        g_object_unref(picture);
        const bool same = now == previous;
        previous = std::move(now);
        return same;
      },
      10s);
  screenshot(name);
}

// The whole screen, saved under the build's test-output folder once it shows both remote pictures (a red and
// a blue tile, each at least 40x40 pixels on screen): what the page holds is drawn a little later.
bool screenshot_showing_pictures(const std::string& name) {
  screenshot(name);  // opens the display
  EXPECT_NE(gdk_display_get_default(), nullptr) << "no display";
  if (!gdk_display_get_default()) return false;
  std::array<long, 2> last{};
  const bool shown = eventually(
      [&] {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* picture =
            gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        if (!picture) return false;
        const int channels = gdk_pixbuf_get_n_channels(picture), stride = gdk_pixbuf_get_rowstride(picture);
        const guchar* pixels = gdk_pixbuf_get_pixels(picture);
        last = {};
        for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y)
          for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] > 180 && p[1] < 80 && p[2] < 80) ++last[0];
            if (p[2] > 180 && p[0] < 80 && p[1] < 120) ++last[1];
          }
        std::filesystem::create_directories(test_output_dir());
        gdk_pixbuf_save(picture, (test_output_dir() / name).c_str(), "png", nullptr, nullptr);
        g_object_unref(picture);
        return last[0] >= 1600 && last[1] >= 1600;
      },
      60s);
  EXPECT_TRUE(shown) << name << ": red and blue pixels on screen: " << last[0] << ", " << last[1];
  return shown;
}

// The keyring keeps its files in the window program's own home, so that a restart under a new bus finds them.
KeyringHome keyring_home(const ProgramHome& home) {
  return {home.root() / "home", home.root() / "share", home.root() / "runtime", home.root() / "config"};
}

// "The server": another start of the program, with a library of two small pictures added through its API.
class SecondInstance {
 public:
  SecondInstance() {
    write_picture(pictures_ / PICTURES[0], 64, 48, {220, 30, 30}, ".png");
    write_picture(pictures_ / PICTURES[1], 48, 64, {30, 60, 220}, ".png");
    run_ = std::make_unique<ProgramRun>(home_);
    port_ = run_->port();
    // Its own window shows the same pictures: out of the way, so that the screen shows the window program's.
    command_output({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(run_->pid()),
                    "windowminimize", "%@"},
                   60s);
    const auto added = command_output({"curl", "-s", "--max-time", "10", "-X", "POST", "-H",
                                       "Content-Type: application/json", "-d",
                                       Json{{"path", pictures_.path().string()}}.dump(), base() + "/api/directories"});
    EXPECT_EQ(Json::parse(added, nullptr, false).value("message", ""), "Directory added, initial scan queued") << added;
    std::string listed;
    EXPECT_TRUE(eventually(
        [&] {
          listed = command_output({"curl", "-s", "--max-time", "10", base() + "/api/images"});
          return listed.find(PICTURES[0]) != std::string::npos && listed.find(PICTURES[1]) != std::string::npos;
        },
        120s))
        << listed;
  }
  ~SecondInstance() {
    // Its window is not under the test's control: ended by its process group.
    if (!run_ || !run_->running()) return;
    ::kill(-run_->pid(), SIGTERM);
    if (!eventually([&] { return !run_->running(); }, 30s)) ::kill(-run_->pid(), SIGKILL);
    eventually([&] { return !run_->running(); }, 30s);
  }
  SecondInstance(const SecondInstance&) = delete;
  SecondInstance& operator=(const SecondInstance&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  ProgramHome home_;
  TempDir pictures_;
  std::unique_ptr<ProgramRun> run_;
  std::uint16_t port_ = 0;
};

// A TLS-terminating front on loopback before a plain HTTP server, with the certificate for 127.0.0.1 that the
// test authority signed, as a reverse proxy stands before a server: each request goes on with the server's own
// Host (the server answers loopback callers only when they name it). Counts the handshakes it completed, so a
// test knows the traffic came this way.
class TlsFront {
 public:
  explicit TlsFront(std::uint16_t backend)
      : backend_(backend), tls_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    const auto& made = tls_certificates();
    tls_.use_certificate_chain_file(made.signed_cert.string());
    tls_.use_private_key_file(made.signed_key.string(), ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront() {
    io_.stop();
    thread_.join();
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int handshakes() const { return handshakes_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(with_error);
      if (error) co_return;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> secure(std::move(socket), tls_);
    auto [handshake_error] = co_await secure.async_handshake(ssl::stream_base::server, with_error);
    if (handshake_error) co_return;
    ++handshakes_;
    beast::tcp_stream plain(io_);
    auto [connect_error] = co_await plain.async_connect({asio::ip::make_address("127.0.0.1"), backend_}, with_error);
    if (connect_error) co_return;
    const std::string host = "127.0.0.1:" + std::to_string(backend_);
    beast::flat_buffer from_client, from_server;
    for (;;) {
      http::request_parser<http::string_body> request;
      request.body_limit(64 * 1024 * 1024);
      auto [read_error, read] = co_await http::async_read(secure, from_client, request, with_error);
      if (read_error) break;
      auto message = request.release();
      message.set(http::field::host, host);
      auto [write_error, written] = co_await http::async_write(plain, message, with_error);
      if (write_error) break;
      http::response_parser<http::string_body> response;
      response.body_limit(256 * 1024 * 1024);
      if (message.method() == http::verb::head) response.skip(true);
      auto [answer_error, answered] = co_await http::async_read(plain, from_server, response, with_error);
      if (answer_error) break;
      auto answer = response.release();
      auto [reply_error, replied] = co_await http::async_write(secure, answer, with_error);
      if (reply_error || !answer.keep_alive() || !message.keep_alive()) break;
    }
    co_await secure.async_shutdown(with_error);
  }

  std::uint16_t backend_;
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// The window program, its page under the test's control, on `bus`.
class Window {
 public:
  Window(ProgramHome& home, const SessionBus& bus) {
    home.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    home.set("QUILLMARSH_TEST_PAGE_SCRIPT", page.script().string());
    program = std::make_unique<ProgramRun>(home);
    page.wait_shown("loading", [](const Json& r) { return r["text"].is_null(); }, 120s);
  }
  ~Window() {
    if (program->running()) {
      page.post({{"kind", "invoke"}, {"cmd", "quit_app"}, {"args", Json::object()}});
      EXPECT_EQ(program->wait_exit(), 0) << program->output();
    }
  }

  bool click(const std::string& selector, std::chrono::milliseconds limit = 60s) {
    const bool clicked =
        eventually([&] { return page.run({{"kind", "click"}, {"selector", selector}}).value("value", Json()) == true; }, limit);
    EXPECT_TRUE(clicked) << "nothing to click at " << selector;
    return clicked;
  }
  bool fill(const std::string& selector, const std::string& value) {
    const bool filled = eventually(
        [&] { return page.run({{"kind", "fill"}, {"selector", selector}, {"value", value}}).value("value", Json()) == true; },
        30s);
    EXPECT_TRUE(filled) << "no field at " << selector;
    return filled;
  }
  // Waits until the first element at `selector` shows `text` (null: until there is none).
  bool shows(const std::string& selector, const Json& text, std::chrono::milliseconds limit = 60s) {
    Json seen;
    const bool shown = eventually([&] { return (seen = page.text(selector)) == text; }, limit);
    EXPECT_TRUE(shown) << selector << " shows " << seen.dump() << ", not " << text.dump() << "\n" << program->output();
    return shown;
  }
  void open_servers() {
    click("a[href=\"/settings\"]");
    click("a[href=\"/settings/servers\"]");
  }
  void open_gallery() { click("a[href=\"/\"]"); }

  PageControl page;
  std::unique_ptr<ProgramRun> program;
};

std::string tile(const char* name) {
  return std::string("[data-testid=\"gallery-tile\"][data-filename=\"") + name + "\"]";
}
const std::string SAVED_ENTRY = "[data-testid=\"server-entry\"]:not([data-server-id=\"\"])";
const std::string THIS_DEVICE_ENTRY = "[data-testid=\"server-entry\"][data-server-id=\"\"]";
const std::string SERVER_BUTTON = "[data-testid=\"title-bar-server\"]";

// Settings › Servers › Add server, filled in and saved as a user does; the entry is listed under `name`.
void add_server(Window& window, const std::string& address, const std::string& name) {
  window.open_servers();
  window.click("[data-testid=\"server-add\"]");
  window.fill("[data-testid=\"server-address\"]", address);
  // A server on this computer trusts loopback callers: no way in is needed.
  window.click("[data-testid=\"server-way-none\"]");
  window.click("[data-testid=\"server-save\"]");
  window.shows("[data-testid=\"server-form\"]", Json());
  window.shows(SAVED_ENTRY + " [data-testid=\"server-name\"]", name);
}

// The gallery shows the second instance's two pictures, and the title bar the server's name.
void shows_remote_gallery(Window& window, const std::string& name) {
  window.shows(SERVER_BUTTON, name);
  window.open_gallery();
  for (const char* picture : PICTURES)
    EXPECT_TRUE(eventually([&] { return window.page.text(tile(picture)).is_string(); }, 60s))
        << "no tile for " << picture << "\n" << window.program->output();
}

// Back to this device through the title bar's server menu: the remote pictures go.
void switch_to_this_device(Window& window) {
  window.click(SERVER_BUTTON);
  window.click("[data-testid=\"title-bar-server-choice\"]");  // the first choice is this device
  window.shows(SERVER_BUTTON, "This device");
  for (const char* picture : PICTURES) window.shows(tile(picture), Json());
}

struct Rig {
  ProgramHome home;
  TempDir buses;
  SecondInstance server;
};

}  // namespace

// Added by its address without a scheme (the page puts "http://" in front), connected from Settings, shown,
// left for this device and chosen again from the title bar; after a restart under a new session bus over the
// same keyring files, the server is still listed and the window shows it again at start.
TEST(WindowServers, ASecondInstanceOverHttpIsAddedConnectedAndRememberedAcrossARestart) {
  Rig rig;
  ASSERT_NE(rig.server.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(rig.server.port());
  const std::string name = "http://" + address;

  {
    SessionBus bus(rig.buses / "first");
    Keyring keyring(bus, keyring_home(rig.home));
    ASSERT_TRUE(keyring.ready());
    Window window(rig.home, bus);
    add_server(window, address, name);
    window.click(SAVED_ENTRY + " [data-testid=\"server-connect\"]");
    window.shows(SAVED_ENTRY + " [data-testid=\"server-connected\"]", "Connected");
    shows_remote_gallery(window, name);
    screenshot_showing_pictures("servers-http-connected.png");
    switch_to_this_device(window);

    // And back from the title bar, so the window quits connected.
    window.click(SERVER_BUTTON);
    window.click("[data-testid=\"title-bar-server-choice\"][aria-checked=\"false\"]");
    shows_remote_gallery(window, name);
  }

  SessionBus bus(rig.buses / "second");
  Keyring keyring(bus, keyring_home(rig.home));
  ASSERT_TRUE(keyring.ready());
  Window window(rig.home, bus);
  shows_remote_gallery(window, name);
  screenshot_showing_pictures("servers-restarted-connected.png");
  window.open_servers();
  window.shows(SAVED_ENTRY + " [data-testid=\"server-name\"]", name);
  window.shows(SAVED_ENTRY + " [data-testid=\"server-connected\"]", "Connected");
  window.shows(THIS_DEVICE_ENTRY + " [data-testid=\"server-connect\"]", "Connect");
  // Only a picture to look at: the screen lags the page a little, so it is taken once two frames agree.
  settled_screenshot("servers-settings-connected.png");
  switch_to_this_device(window);
}

// The same server behind a TLS front whose certificate the test authority signed: the window program trusts
// that authority through SSL_CERT_FILE alone, and the relay's requests go over TLS.
TEST(WindowServers, ASecondInstanceBehindATlsFrontIsConnectedOverHttps) {
  Rig rig;
  ASSERT_NE(rig.server.port(), 0);
  TlsFront front(rig.server.port());
  TempDir no_authorities;
  rig.home.set("SSL_CERT_FILE", tls_certificates().ca_file.string());
  rig.home.set("SSL_CERT_DIR", no_authorities.path().string());

  SessionBus bus(rig.buses / "bus");
  Keyring keyring(bus, keyring_home(rig.home));
  ASSERT_TRUE(keyring.ready());
  Window window(rig.home, bus);
  add_server(window, front.url(), front.url());
  window.click(SAVED_ENTRY + " [data-testid=\"server-connect\"]");
  ASSERT_TRUE(eventually([&] { return window.page.text(SAVED_ENTRY + " [data-testid=\"server-connected\"]") == "Connected"; }, 60s))
      << "not connected: " << window.page.text("[data-testid=\"server-test-result\"]").dump();
  shows_remote_gallery(window, front.url());
  EXPECT_GT(front.handshakes(), 0);
  screenshot_showing_pictures("servers-https-connected.png");
  switch_to_this_device(window);
}
