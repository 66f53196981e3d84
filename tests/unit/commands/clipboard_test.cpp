// copy_image_to_clipboard against a loopback image server and fake clipboard
// tools first on PATH (each records its arguments and what it read), plus
// one copy through the real xclip on a private X server when both exist.
#include "commands/arguments.h"
#include "commands/clipboard.h"
#include "commands/dispatcher.h"
#include "server/upstream.h"
#include "app/runtime.h"
#include "support/fake_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

using namespace quillmarsh;
namespace asio = boost::asio;
using asio::ip::tcp;
using json = nlohmann::json;

namespace {

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-a-picture";
// The escape and the text are separate literals because "\xE0a" would be read as one longer hex
// escape. The explicit length 4 takes exactly the four leading bytes.
const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "a-photo";
constexpr std::size_t TEST_BODY_LIMIT = 1024 * 1024;
// PNG is 25 bytes long, so 1,048,551 letters fill it up to exactly 1,048,576, the largest body the
// limit allows. PNG must be defined above, as these constants are initialised in order.
const std::string LARGE = PNG + std::string(TEST_BODY_LIMIT - PNG.size(), 'p');

// A file that does not exist reads as an empty string, so a log no tool has written compares equal
// to "".
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Answers by path: /png, /jpeg and /large (exactly the test's limit) a
// picture, /missing 404, /slow a head and part of
// the body and then nothing more, /huge one byte more than the test's limit.
class ImageServer {
 public:
  // Port 0 lets the system choose a free port. The acceptor listens from here on, so a client may
  // connect before the thread runs.
  ImageServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, because run() would return at once if it had no work.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ImageServer() {
    // Stopping makes run() return although answers are still held open. The join must follow
    // before the members go, since the thread uses io_ and a joinable std::thread must not be
    // destroyed.
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      // Errors come back as values here, so a failed accept ends the loop quietly without an
      // exception.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, answer(std::move(socket)), asio::detached);
    }
  }
  // The socket is taken by value so that it lives in the coroutine and the connection stays open
  // as long as the coroutine does.
  asio::awaitable<void> answer(tcp::socket socket) {
    const auto with_error = asio::as_tuple(asio::use_awaitable);
    std::string request;
    auto [ec, length] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", with_error);
    if (ec) co_return;
    // The path starts after the four characters of "GET " and ends at the next space: in "GET /png
    // HTTP/1.1" that space is at 8, so four characters are taken, "/png".
    const auto path = request.substr(4, request.find(' ', 4) - 4);
    std::string reply;
    // Content-Length is what tells the client that the body is complete, because the connection is
    // not closed after the answer.
    const auto whole = [](const std::string& body) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body;
    };
    if (path == "/png") {
      reply = whole(PNG);
    } else if (path == "/jpeg") {
      reply = whole(JPEG);
    } else if (path == "/large") {
      reply = whole(LARGE);
    } else if (path == "/slow") {
      // Promises 1000 bytes and sends 25, so the client waits for the rest until its own time
      // limit.
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + PNG;
    } else if (path == "/huge") {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(TEST_BODY_LIMIT + 1) + "\r\n\r\n" +
              std::string(TEST_BODY_LIMIT + 1, 'x');
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
    }
    co_await asio::async_write(socket, asio::buffer(reply), with_error);
    // The slow answer never ends: the connection stays open until the server stops.
    asio::steady_timer hold(io_, std::chrono::hours(1));
    // Every answer waits here, not only the slow one; stopping the server ends the wait.
    co_await hold.async_wait(with_error);
  }

  // Declared first because the acceptor is built on it, and therefore destroyed after the
  // acceptor.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The address is made while the acceptor still holds the port. The acceptor closes on return, so a
// connection to that port is then refused.
std::string closed_url() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/png";
}

// Takes and Fails both read everything and differ only in their exit code. Hangs reads nothing and
// stays, ClosesInput leaves early but reports success, and Forks leaves a process behind.
enum class Tool { Missing, Takes, Fails, Hangs, ClosesInput, Forks };

// Fake wl-copy and xclip in a directory that is the whole PATH, so a real
// tool on the machine is never found. Each call appends "<name> <args>" to
// calls.log and leaves what it read in <name>.in.
struct FakeTools {
  explicit FakeTools(Tool wl_copy, Tool xclip) : path("PATH", dir.path().string()) {
    write("wl-copy", wl_copy);
    write("xclip", xclip);
  }
  void write(const std::string& name, Tool tool) {
    if (tool == Tool::Missing) return;
    const auto in = (dir.path() / (name + ".in")).string();
    // The scripts name their programs by full path because PATH has only this folder. The call is
    // logged first, so a tool that fails or hangs still shows up in the log.
    std::string body = "#!/bin/sh\necho \"" + name + " $*\" >> '" + (dir.path() / "calls.log").string() + "'\n";
    switch (tool) {
      case Tool::Takes: body += "/bin/cat > '" + in + "'\nexit 0\n"; break;
      case Tool::Fails: body += "/bin/cat > '" + in + "'\nexit 3\n"; break;
      // exec puts sleep in the shell's place, so ending the started process ends the sleep as well
      // and leaves no child behind.
      case Tool::Hangs: body += "exec /bin/sleep 600\n"; break;
      // Closing standard input makes the writer's end fail, while the exit code 0 alone would look
      // like a success.
      case Tool::ClosesInput: body += "exec 0<&-\nexit 0\n"; break;
      // The background process gives up the three standard streams, so it does not hold open a
      // pipe the command may be waiting on. `$!` is its process id, kept for the test.
      case Tool::Forks:
        // Serves the clipboard from a process of its own once it took the data.
        body += "/bin/cat > '" + in + "'\n/bin/sleep 600 </dev/null >/dev/null 2>&1 &\necho $! > '" +
                (dir.path() / "server.pid").string() + "'\nexit 0\n";
        break;
      case Tool::Missing: break;
    }
    const auto file = dir.path() / name;
    // The unnamed stream is closed at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(file) << body;
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  std::string calls() const { return read_file(dir.path() / "calls.log"); }
  std::string taken(const std::string& name) const { return read_file(dir.path() / (name + ".in")); }

  // Must stay above `path`, which is built from it. On the way out PATH is then restored before
  // the folder is removed.
  test::TempDir dir;
  test::ScopedEnv path;
};

commands::ClipboardCopyLimits test_limits() {
  commands::ClipboardCopyLimits limits;
  // Long enough for a loopback download and a shell script under full
  // load; the cases that hang pay it once each.
  limits.download_timeout = std::chrono::seconds(2);
  // One MiB in place of the real limit keeps the oversized download small.
  limits.body_limit = TEST_BODY_LIMIT;
  limits.tool_timeout = std::chrono::seconds(2);
  return limits;
}

// The answer, or the failure's text after "error: ".
json copy(const std::string& url, commands::ClipboardCopyLimits limits = test_limits()) {
  asio::io_context io;
  auto answer = asio::co_spawn(io, commands::copy_image_to_clipboard(url, nullptr, limits), asio::use_future);
  // Runs on this thread until no work is left, so the future is ready when it is read below.
  io.run();
  try {
    // Only a CommandError becomes text; any other exception leaves the function and fails the
    // test.
    return answer.get();
  } catch (const commands::CommandError& e) {
    return "error: " + std::string(e.what());
  }
}

const json COPIED{{"success", true}};
const json NO_TOOL{{"success", false}, {"error", "No clipboard tool available (install wl-copy or xclip)"}};

}  // namespace

TEST(ClipboardCopy, SniffsTheTypeFromTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::string_view mime;
  };
  // A few leading bytes decide: "GIF" alone is enough, and every RIFF file counts as WebP, even
  // one that says WAVE. Whatever is too short or unknown, such as "RIF", an SVG or nothing at all,
  // falls back to PNG.
  const std::vector<Case> cases{
      {PNG, "image/png"},
      {std::string("\xFF\xD8\xFF\xE0rest"), "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"GIF", "image/gif"},
      {"RIFF....WEBPVP8 ", "image/webp"},
      {"RIFF....WAVEfmt ", "image/webp"},
      {"RIF", "image/png"},
      {"ab", "image/png"},
      {"", "image/png"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/png"},
      {std::string("\x89PN", 3), "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::sniff_image_mime(c.bytes), c.mime) << c.bytes;
}

TEST(ClipboardCopy, ToolsAreTriedInOrder) {
  ImageServer server;
  struct Case {
    const char* name;
    Tool wl_copy;
    Tool xclip;
    json answer;
    std::string calls;
    std::string took;  // which tool holds the picture at the end
  };
  const std::string wl = "wl-copy --type image/png\n";
  const std::string xc = "xclip -selection clipboard -t image/png\n";
  // wl-copy comes first and xclip gets a turn only when it is missing, fails or outlasts its time
  // limit. In "wl-copy hangs" both names are therefore logged: wl-copy is given up after two
  // seconds and xclip then takes the picture. A tool that is missing leaves no line.
  const std::vector<Case> cases{
      {"wl-copy takes it", Tool::Takes, Tool::Takes, COPIED, wl, "wl-copy"},
      {"wl-copy fails", Tool::Fails, Tool::Takes, COPIED, wl + xc, "xclip"},
      {"no wl-copy", Tool::Missing, Tool::Takes, COPIED, xc, "xclip"},
      {"wl-copy hangs", Tool::Hangs, Tool::Takes, COPIED, wl + xc, "xclip"},
      {"neither", Tool::Missing, Tool::Missing, NO_TOOL, "", ""},
      {"both fail", Tool::Fails, Tool::Fails, NO_TOOL, wl + xc, ""},
      {"both hang", Tool::Hangs, Tool::Hangs, NO_TOOL, wl + xc, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder, so the log and the taken files start empty.
    FakeTools tools(c.wl_copy, c.xclip);
    EXPECT_EQ(copy(server.url("/png")), c.answer);
    EXPECT_EQ(tools.calls(), c.calls);
    // With no tool holding the picture at the end there is no file to compare.
    if (!c.took.empty()) {
      EXPECT_EQ(tools.taken(c.took), PNG);
    }
  }
}

TEST(ClipboardCopy, TheSecondToolTakesWhatTheFirstDidNot) {
  ImageServer server;
  struct Case {
    const char* name;
    const char* path;
    Tool wl_copy;
    std::string mime;  // both tools are told the sniffed type
    // A reference, so the 1 MiB picture is not copied into the table. It must name something that
    // outlives the cases, as the constants above do.
    const std::string& image;
  };
  const std::vector<Case> cases{
      {"the first fails", "/jpeg", Tool::Fails, "image/jpeg", JPEG},
      // The image is far larger than a socket's buffer, so the write itself
      // must notice that the tool left (which then exits 0).
      {"the first stops reading", "/large", Tool::ClosesInput, "image/png", LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools(c.wl_copy, Tool::Takes);
    EXPECT_EQ(copy(server.url(c.path)), COPIED);
    EXPECT_EQ(tools.calls(), "wl-copy --type " + c.mime + "\nxclip -selection clipboard -t " + c.mime + "\n");
    // The second tool must get the picture from its first byte, not just the part the first one
    // left unread.
    EXPECT_EQ(tools.taken("xclip"), c.image);
  }
}

TEST(ClipboardCopy, TheProcessServingTheClipboardOutlivesTheCommand) {
  ImageServer server;
  // With xclip missing, the success can only have come from wl-copy.
  FakeTools tools(Tool::Forks, Tool::Missing);
  EXPECT_EQ(copy(server.url("/png")), COPIED);
  EXPECT_EQ(tools.taken("wl-copy"), PNG);
  // The script writes this file before it exits, so it is there once the copy has succeeded. stoi
  // stops at the newline.
  const pid_t serving = std::stoi(read_file(tools.dir.path() / "server.pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. The test then ends it
  // itself, or it would sleep on for ten minutes.
  EXPECT_EQ(::kill(serving, 0), 0) << "the clipboard's process was ended with the command";
  ::kill(serving, SIGKILL);
}

TEST(ClipboardCopy, DownloadFailures) {
  ImageServer server;
  FakeTools tools(Tool::Takes, Tool::Takes);
  struct Case {
    std::string url;
    json answer;
  };
  // A server that answers with an error status gives a normal answer with success false. A refused
  // connection, a timeout, a body over the limit or an unusable address is thrown as a
  // CommandError, which copy() turns into text. The last case asks the request builder for its own
  // wording, so that the text is not repeated here.
  const std::vector<Case> cases{
      {server.url("/missing"), {{"success", false}, {"error", "HTTP error: 404 Not Found"}}},
      {closed_url(), "error: Failed to fetch image: Connection refused"},
      {server.url("/slow"), "error: Failed to fetch image: The socket was closed due to a timeout"},
      {server.url("/huge"), "error: Failed to read image data: the image is larger than 1 MiB"},
      {"ftp://127.0.0.1/a.png",
       "error: Failed to fetch image: unsupported URL scheme \"ftp\" (only http:// and https://)"},
      {"file:///etc/passwd",
       "error: Failed to fetch image: unsupported URL scheme \"file\" (only http:// and https://)"},
      {"not a url", "error: Failed to fetch image: " + *server::make_upstream_request("GET", "not a url").invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(copy(c.url), c.answer);
  }
  // Both tools would have taken a picture, so the empty log shows that no tool runs until the
  // download has succeeded.
  EXPECT_EQ(tools.calls(), "") << "a tool started for a failed download";
}

TEST(ClipboardCopy, TheLimitsReadAsTheyAreMeant) {
  // Default values, as opposed to the short ones from test_limits().
  const commands::ClipboardCopyLimits limits;
  EXPECT_EQ(limits.download_timeout, std::chrono::seconds(60));
  EXPECT_EQ(limits.body_limit, std::size_t{256} * 1024 * 1024);
  EXPECT_EQ(limits.tool_timeout, std::chrono::seconds(10));
}

TEST(ClipboardCopy, RunsSpawnedThroughTheDispatcher) {
  ImageServer server;
  FakeTools tools(Tool::Missing, Tool::Takes);
  lib::AsyncRuntime runtime{2};
  test::FakeShell shell;
  // Sends the arguments through the shell and the dispatcher, as a call from the page would go,
  // and returns once the command has answered.
  const auto call = [&](json args) {
    auto responder = shell.invoke(
        [&runtime](shell::Shell& s, shell::Invocation invocation) {
          return commands::dispatch_command(s, std::move(invocation), runtime.executor());
        },
        "copy_image_to_clipboard", std::move(args));
    // The command runs on the runtime's threads, so value() and error() may be read only after
    // this wait.
    EXPECT_TRUE(responder->wait());
    return responder;
  };
  auto copied = call({{"imageUrl", server.url("/png")}});
  EXPECT_EQ(copied->value(), COPIED);
  EXPECT_EQ(tools.taken("xclip"), PNG);
  EXPECT_EQ(call(json::object())->error(),
            "invalid args `imageUrl` for command `copy_image_to_clipboard`: command copy_image_to_clipboard missing "
            "required key imageUrl");
  EXPECT_EQ(call({{"imageUrl", 5}})->error(),
            "invalid args `imageUrl` for command `copy_image_to_clipboard`: invalid type: integer `5`, expected a "
            "string");
  // A failed download is still a value with success false, whereas the two wrong argument lists
  // above came back as errors.
  EXPECT_EQ(call({{"imageUrl", server.url("/missing")}})->value(),
            json({{"success", false}, {"error", "HTTP error: 404 Not Found"}}));
  // Comes before the shell, declared after the runtime and so destroyed first, goes away.
  runtime.stop();
}

// The real xclip on an X server of the test's own: what it took is what the
// clipboard gives back.
TEST(ClipboardCopy, RealXclipOnAPrivateDisplay) {
  // Both programs are looked up before PATH is narrowed below.
  const auto xvfb = util::process::find_in_path("Xvfb");
  const auto xclip = util::process::find_in_path("xclip");
  if (!xvfb || !xclip) GTEST_SKIP() << "needs Xvfb and xclip";
  util::process::Options options;
  // -displayfd 1 lets Xvfb choose a free display and write its number to standard output, which is
  // the pipe read below.
  options.argv = {xvfb->string(), "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "64x64x24"};
  options.stdout_mode = util::process::Output::Pipe;
  options.stderr_mode = util::process::Output::Discard;
  // A failed ASSERT below returns before kill_group is reached; this option is for that way out.
  options.kill_on_drop = true;
  auto server_process = util::process::Child::spawn(options);
  auto display_fd = server_process.take_stdout();
  std::string display;
  // Read one byte at a time up to the newline, so "99\n" gives "99". The read blocks until Xvfb
  // has its display, which also makes the test wait for it. If Xvfb ends early, the text stays
  // empty.
  char c;
  while (::read(display_fd.get(), &c, 1) == 1 && c != '\n') display += c;
  ASSERT_FALSE(display.empty()) << "Xvfb did not say its display";

  ImageServer server;
  test::TempDir dir;
  // The folder holds only xclip, so a wl-copy on the machine is not found and cannot take the
  // picture first.
  std::filesystem::create_symlink(*xclip, dir.path() / "xclip");
  test::ScopedEnv env("PATH", dir.path().string());
  env.set("DISPLAY", ":" + display);
  EXPECT_EQ(copy(server.url("/png")), COPIED);

  util::process::Options read_back;
  // An X selection is served by the program that owns it, so this works only if the first xclip is
  // still running after the command has returned.
  read_back.argv = {xclip->string(), "-o", "-selection", "clipboard", "-t", "image/png"};
  read_back.timeout = std::chrono::seconds(10);
  auto pasted = util::process::run(read_back);
  EXPECT_TRUE(pasted.success()) << pasted.err;
  EXPECT_EQ(pasted.out, PNG);
  server_process.kill_group();
}
