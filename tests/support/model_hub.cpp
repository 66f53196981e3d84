/*
 * Runs an HTTPS server as a Python child process and talks to it through one temporary folder. The
 * constructor writes the embedded script there, starts it with a certificate and key, and waits
 * for the port it reports. After that add_file drops files into the folder, url builds the address
 * whose first path part picks the behaviour, and the request counters read back the log the script
 * appends to. The script opens the served file anew for a request, so files can be added or
 * replaced while it runs.
 */
#include "support/model_hub.h"

#include "support/tls_certificates.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillmarsh::test {

namespace {

// The hub: writes its port to port.txt once it listens, and one line per
// request (the path) to requests.log.
constexpr std::string_view HUB_SCRIPT = R"py(
import http.server, os, socket, ssl, struct, sys, threading, time

cert, key, root = sys.argv[1], sys.argv[2], sys.argv[3]
log_lock = threading.Lock()
parent = os.getppid()

def follow_parent():
    # A test process that dies without stopping the hub takes it along.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)

threading.Thread(target=follow_parent, daemon=True).start()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        parts = self.path.strip("/").split("/")
        if len(parts) != 2:
            return self.answer(404, b"")
        mode, name = parts
        path = os.path.join(root, "files", name)
        if mode.startswith("redirect-"):
            left = int(mode[len("redirect-"):])
            if left > 0:
                return self.redirect("/redirect-%d/%s" % (left - 1, name))
            mode = "plain"
        if mode == "tohttp":
            return self.redirect("http://127.0.0.1:%d/plain/%s" % (self.server.server_port, name))
        if mode == "missing" or not os.path.isfile(path):
            return self.answer(404, b"no such file")
        with open(path, "rb") as f:
            body = f.read()
        if mode == "wrongbyte":
            middle = len(body) // 2
            body = body[:middle] + bytes([body[middle] ^ 0x01]) + body[middle + 1:]
        elif mode == "extra":
            body = body + b"x"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "drip":
            for start in range(0, len(body), 16384):
                self.wfile.write(body[start:start + 16384])
                self.wfile.flush()
                time.sleep(0.01)
        elif mode == "hold":
            self.wfile.write(body[:65536])
            self.wfile.flush()
            self.connection.settimeout(None)
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
            self.close_connection = True
        elif mode == "reset":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
        else:
            self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(root, "port.tmp"), "w") as f:
    f.write(str(server.server_port))
os.rename(os.path.join(root, "port.tmp"), os.path.join(root, "port.txt"))
server.serve_forever()
)py";

// A file that cannot be opened reads as an empty string. The request counters rely on this:
// requests.log does not exist until the first request arrives, and an empty text gives them a
// count of 0.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ModelHub::ModelHub() {
  const TlsCertificates& made = tls_certificates();
  std::filesystem::create_directories(dir_.path() / "files");
  {
    // The inner scope closes the stream, which flushes the script to disk before Python is started
    // on it.
    std::ofstream script(dir_.path() / "hub.py", std::ios::binary);
    script << HUB_SCRIPT;
  }
  util::process::Options options;
  // The order after the script name is fixed: the script takes certificate, key and root folder
  // from argv[1] to argv[3].
  options.argv = {"python3", "-B", (dir_.path() / "hub.py").string(), made.signed_cert.string(),
                  made.signed_key.string(), dir_.path().string()};
  options.stdout_mode = util::process::Output::Discard;
  // Captured so that a failed start, such as a Python import error, can be quoted in the exception
  // below.
  options.stderr_mode = util::process::Output::Capture;
  // If the constructor throws, ~ModelHub does not run, so the clean-up of a started child is left
  // to child_ itself.
  options.kill_on_drop = true;
  child_ = util::process::Child::spawn(options);
  const auto port_file = dir_.path() / "port.txt";
  // Python's start-up under load can take seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The script binds port 0, so the system picks a free port and hubs running side by side do not
  // collide. The number is known only once this file appears.
  while (!std::filesystem::exists(port_file)) {
    // Checking that the child still runs ends the wait at once when Python exits early, instead of
    // after the full 30 seconds.
    if (std::chrono::steady_clock::now() > deadline || !child_.running())
      throw std::runtime_error("the model hub did not start: " + child_.stderr_tail());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The script writes port.tmp and then renames it to port.txt, so a file that exists under this
  // name already holds the whole number.
  port_ = static_cast<std::uint16_t>(std::stoi(read_text(port_file)));
}

ModelHub::~ModelHub() { child_.kill_group(); }

// The name must be a single path part: the script splits the request path at slashes and answers
// 404 unless it finds exactly a mode and a name. An existing file of the same name is replaced.
void ModelHub::add_file(const std::string& name, const std::string& bytes) {
  std::ofstream out(dir_.path() / "files" / name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ModelHub::url(const std::string& mode, const std::string& name) const {
  return fmt::format("https://127.0.0.1:{}/{}/{}", port_, mode, name);
}

// The script logs a path before it decides on the answer, so 404s and redirects count too, and the
// line is written by the time a client sees the response. Following /redirect-2/f to its end logs
// redirect-2, redirect-1 and redirect-0: requests("redirect-2", "f") is 1, while requests("", "f")
// is 3.
int ModelHub::requests(const std::string& mode, const std::string& name) const {
  std::istringstream lines(read_text(dir_.path() / "requests.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    // The slash in front of the name keeps "a.bin" from matching a request for "data.bin".
    if (mode.empty() ? line.ends_with("/" + name) : line == "/" + mode + "/" + name) ++count;
  }
  return count;
}

// Counts log lines whatever their mode or name. A client that follows a tohttp redirect speaks
// plain HTTP to a TLS port, so that second attempt never reaches do_GET and adds no line.
int ModelHub::all_requests() const {
  std::istringstream lines(read_text(dir_.path() / "requests.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  return count;
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // RAND_bytes takes its length as an int, so size must not exceed INT_MAX. It answers 1 on
  // success; anything else throws rather than handing back the zero-filled string.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return bytes;
}


}  // namespace quillmarsh::test
