/*
 * Launches the helper process, agrees a protocol version with it, then relays in one loop:
 * commands go to its standard input through CommandQueue, event lines come back from its standard
 * output through LineReader, and surface packets with descriptors cross a socket pair. Session
 * owns the process, the pipes and the socket, and run() takes them through start, handshake, pump
 * and teardown in that order. The steps share exit_seen_, which tells the teardown whether the
 * helper's end has been noticed. Failures travel as text: before the handshake is done they answer
 * the reply, afterwards they become the final output.
 */
#include "native_video/helper_session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "native_video/launch_guard.h"
#include "util/log.h"
#include "util/process.h"

namespace quillmarsh::native_video::helper_process {
namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = util::log::get("quillmarsh_lib::native_video::helper_process");
  return instance;
}

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A write to a helper that has closed its standard input raises SIGPIPE on
// the writing thread; the program ignores it, but the session must not
// depend on that. The signal is held back around the write and a pending
// one taken away, so that only the error remains.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was pending before the write has another cause. It is remembered here so that
  // the cleanup below leaves it in place.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    // A zero timeout takes the signal if it is there and returns at once if not. It has to go
    // before the old mask comes back, or it could be delivered at that moment.
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

// The commands not yet taken by the helper, as bytes, with where each
// command's line ends, so that a failed write can tell a command cut inside
// its object from one whose line feed alone is missing.
class CommandQueue {
 public:
  void push(std::string line) {
    // Starting from an empty queue restarts the stall clock. Without that, a command queued after
    // more than two idle seconds would count as stalled before the helper had a chance to read it.
    if (empty()) last_progress_ = Clock::now();
    bytes_.append(line);
    // Line ends are totals since the start, not offsets into bytes_: commands of 20 and 30 bytes
    // give 20 and 50. They stay comparable with written_ after sent bytes have been dropped from
    // the buffer.
    queued_ += line.size();
    line_ends_.push_back(queued_);
  }

  bool empty() const { return head_ == bytes_.size(); }
  std::size_t size() const { return bytes_.size() - head_; }

  // Writes what the pipe takes. Nothing on success (also when the pipe is
  // full), else the failure's text.
  std::optional<std::string> flush(int fd) {
    while (!empty()) {
      const ssize_t written = write_without_sigpipe(fd, bytes_.data() + head_, bytes_.size() - head_);
      if (written < 0) {
        // A full pipe is no failure: the rest stays queued, and the session's poll leads back to
        // flush() once the pipe can take more.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return failure_text(errno);
      }
      if (written == 0) return failure_text_for("failed to write whole buffer");
      head_ += static_cast<std::size_t>(written);
      written_ += static_cast<std::size_t>(written);
      last_progress_ = Clock::now();
      while (!line_ends_.empty() && line_ends_.front() <= written_) line_ends_.pop_front();
    }
    if (empty()) {
      bytes_.clear();
      head_ = 0;
    } else if (head_ > 65536 && head_ * 2 > bytes_.size()) {
      // The rest moves forward only when more than half the buffer has been sent, so a move copies
      // fewer bytes than were written. With 70000 bytes sent out of 100000, the other 30000 move;
      // out of 200000 nothing moves yet.
      bytes_.erase(0, head_);
      head_ = 0;
    }
    return std::nullopt;
  }

  bool stalled(Clock::time_point now) const {
    return !empty() && (size() > MAX_QUEUED_COMMAND_BYTES || now - last_progress_ >= COMMAND_STALL);
  }

  void clear() {
    bytes_.clear();
    head_ = 0;
    line_ends_.clear();
  }

 private:
  std::string failure_text(int code) const { return failure_text_for(system_text(code)); }
  // Chooses the wording by what is left of the oldest unfinished command. For a 20-byte line, 19
  // bytes written leave only the line feed and the text says "write"; 5 written leave the object
  // cut and it says "encode".
  std::string failure_text_for(const std::string& cause) const {
    const bool only_line_feed_left = !line_ends_.empty() && line_ends_.front() - written_ <= 1;
    return (only_line_feed_left ? "failed to write helper command: " : "failed to encode helper command: ") + cause;
  }

  std::string bytes_;
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  std::size_t written_ = 0;
  std::deque<std::size_t> line_ends_;
  Clock::time_point last_progress_ = Clock::now();
};

// Lines of the helper's standard output, read without blocking: each read
// takes what the pipe holds, a partial line waits for its line feed.
class LineReader {
 public:
  explicit LineReader(util::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  bool at_end() const { return at_end_; }

  // Reads what is there (at most a few chunks, so that one pass stays
  // short). Nothing, or the read failure's text.
  std::optional<std::string> fill(std::string_view label) {
    // Eight rounds of 8192 bytes cap one call at 64 KiB, so a helper that floods its output can't
    // keep the session from its other work.
    char chunk[HELPER_READ_CHUNK];
    for (int round = 0; round < 8 && !at_end_; ++round) {
      const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return "failed to read " + std::string(label) + ": " + system_text(errno);
      }
      // Zero bytes means that the write end of the pipe is closed. A last line without a line feed
      // may still sit in pending_, which is why next() looks at at_end_ too.
      if (got == 0) {
        at_end_ = true;
        break;
      }
      pending_.append(chunk, static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < sizeof chunk) break;
    }
    return std::nullopt;
  }

  struct Line {
    std::string text;
  };
  struct NoLine {};
  struct TooLong {};
  using Next = std::variant<Line, NoLine, TooLong>;

  // The next complete line (or the last bytes at end of file), nothing yet,
  // or the limit's breach, by a complete line or by the partial one.
  Next next() {
    const auto feed = pending_.find('\n', head_);
    if (feed != std::string::npos) {
      if (feed - head_ > MAX_HELPER_LINE_BYTES) return TooLong{};
      Line line{pending_.substr(head_, feed - head_)};
      head_ = feed + 1;
      compact();
      return line;
    }
    // The limit also applies before a line feed has arrived, so an endless line can't make
    // pending_ grow without bound. The line feed itself isn't counted: 65536 bytes pass, 65537 are
    // refused.
    if (pending_.size() - head_ > MAX_HELPER_LINE_BYTES) return TooLong{};
    if (at_end_ && head_ < pending_.size()) {
      Line line{pending_.substr(head_)};
      pending_.clear();
      head_ = 0;
      return line;
    }
    return NoLine{};
  }

  // End of file with nothing left to give.
  bool exhausted() const { return at_end_ && head_ == pending_.size(); }

  void close() { fd_.reset(); }

 private:
  void compact() {
    if (head_ == pending_.size()) {
      pending_.clear();
      head_ = 0;
    } else if (head_ > 65536) {
      pending_.erase(0, head_);
      head_ = 0;
    }
  }

  util::UniqueFd fd_;
  std::string pending_;
  std::size_t head_ = 0;
  bool at_end_ = false;
};

std::string too_long_text(std::string_view label) {
  return std::string(label) + " exceeds the " + std::to_string(MAX_HELPER_LINE_BYTES) + "-byte limit";
}

struct Packet {
  surface_channel::SurfaceChannelMessage message;
  std::vector<util::UniqueFd> descriptors;
};

// One packet of the surface channel; nothing when none waits (a spurious
// wake-up), else the packet or the failure's cause.
std::optional<std::variant<Packet, std::string>> receive_packet(int fd) {
  std::vector<char> data(SURFACE_PACKET_BYTES);
  auto received = surface_channel::receive_packet(fd, data, SURFACE_CONTROL_BYTES, MSG_DONTWAIT);
  if (const int* error = std::get_if<int>(&received)) {
    if (*error == EAGAIN || *error == EWOULDBLOCK) return std::nullopt;
    return std::string(system_text(*error));
  }
  auto& packet = std::get<surface_channel::ReceivedPacket>(received);
  const auto got = packet.bytes;
  auto& descriptors = packet.fds;
  // On this kind of socket a zero-length receive is how the peer's closing shows up. Truncation
  // and the descriptor count are checked before decoding, so that a cut packet is reported as such
  // and not as a malformed message.
  if (got == 0) return std::string("surface channel closed");
  if (packet.truncated) return std::string("surface channel packet or descriptors were truncated");
  if (descriptors.size() > MAX_SURFACE_DESCRIPTORS) return std::string("surface channel received too many descriptors");
  auto decoded = surface_channel::decode_message(std::string_view(data.data(), got));
  if (!decoded) return decoded.error();
  return Packet{std::move(decoded).value(), std::move(descriptors)};
}

class Session {
 public:
  Session(ReplySender reply, Receiver<HelperSessionMessage> messages, Sender<HelperOutput> outputs,
          std::string helper_path, bool force_copy)
      : reply_(std::move(reply)),
        messages_(std::move(messages)),
        outputs_(std::move(outputs)),
        helper_path_(std::move(helper_path)),
        force_copy_(force_copy) {}

  // When start() fails there is no helper to end, so only the reply is sent. When handshake()
  // fails the helper is ended first, so whoever receives the error doesn't find it still running.
  void run() {
    if (auto failed = start()) {
      send_reply(reply_, Status::failure(std::move(*failed)));
      return;
    }
    if (auto failed = handshake()) {
      end_helper();
      close_descriptors();
      send_reply(reply_, Status::failure(std::move(*failed)));
      return;
    }
    send_reply(reply_, Status::success());
    std::optional<HelperOutput> final_output = pump();
    // The final output goes out and both channels are let go before the helper is ended, so the
    // receiver doesn't wait for the kill and the reaping. reply_ is dropped last, after the
    // descriptors are closed.
    if (final_output) outputs_.send(std::move(*final_output));
    outputs_.reset();
    messages_.reset();
    end_helper();
    close_descriptors();
    drop_reply_sender(reply_);
  }

 private:
  std::optional<std::string> start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      return "failed to create native surface channel: " + system_text(errno);
    surface_ = util::UniqueFd(pair[0]);
    util::UniqueFd child_end(pair[1]);

    util::process::Options options;
    options.argv = {helper_path_};
    options.stdin_mode = util::process::Input::Pipe;
    options.stdout_mode = util::process::Output::Pipe;
    options.stderr_mode = util::process::Output::Inherit;
    options.kill_on_drop = true;
    options.env = {{"QUILLMARSH_NATIVE_DMABUF", std::string(force_copy_ ? "0" : "1")},
                   {"QUILLMARSH_SURFACE_FD", std::to_string(HELPER_SURFACE_FD)}};
    prepare_helper_child(options, child_end.get());
    try {
      child_ = util::process::Child::spawn(options);
    } catch (const std::system_error& error) {
      surface_.reset();
      return "failed to spawn native video helper: " + error.code().message();
    }
    started_ = true;
    logger()->info("[NativeVideo] spawned helper pid={} parent_surface_fd={} inherited_surface_fd={}", child_.pid(),
                   surface_.get(), child_end.get());
    // The parent's copy of the helper's end must be closed. While it stays open the socket still
    // has a peer even after the helper has died, and surface_ would not report the end.
    child_end.reset();
    stdin_ = child_.take_stdin();
    reader_.emplace(child_.take_stdout());
    set_non_blocking(stdin_.get());
    set_non_blocking(reader_->fd());
    return std::nullopt;
  }

  // Sends Hello and judges the helper by its first line alone: it has to be a Ready event with an
  // accepted version. Lines that arrived in the same read stay in reader_ and are handed on by
  // pump().
  std::optional<std::string> handshake() {
    commands_.push(encode_helper_command(command::Hello{LOCAL_PROTOCOL_VERSION}));
    if (auto failed = commands_.flush(stdin_.get())) return failed;
    const auto deadline = Clock::now() + HANDSHAKE_DEADLINE;
    constexpr std::string_view label = "helper handshake";
    while (true) {
      auto next = reader_->next();
      if (std::holds_alternative<LineReader::TooLong>(next)) return too_long_text(label);
      if (auto* line = std::get_if<LineReader::Line>(&next)) {
        auto event = parse_helper_event(line->text);
        if (!event) return "invalid helper handshake: " + event.error();
        const auto* ready = std::get_if<event::Ready>(&event.value());
        if (ready == nullptr) return "unexpected helper handshake event: " + render_helper_event(event.value());
        const Status version = check_protocol_version(ready->protocol_version);
        if (!version) return version.error();
        return std::nullopt;
      }
      if (reader_->exhausted()) return std::string("native video helper exited before handshake");
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero())
        return std::string("native video helper did not complete its handshake within 10 seconds");
      pollfd fds[2] = {{reader_->fd(), POLLIN, 0}, {stdin_.get(), POLLOUT, 0}};
      // A pipe with room is writable at any time, so polling it with nothing to send would return
      // at once and turn the loop into a spin.
      const int count = commands_.empty() ? 1 : 2;
      // Rounded up, so that 0.4 ms left waits 1 ms and not 0, which would poll in a tight loop
      // until the deadline. One wait lasts a second at most.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(wait, 1000)));
      if (ready < 0 && errno != EINTR) return "failed to poll native video helper: " + system_text(errno);
      if (ready <= 0) continue;
      if (count == 2 && fds[1].revents != 0) {
        if (auto failed = commands_.flush(stdin_.get())) return failed;
      }
      if (fds[0].revents != 0) {
        if (auto failed = reader_->fill(label)) return failed;
      }
    }
  }

  // The main loop; the final output, or nothing when the runtime has gone.
  std::optional<HelperOutput> pump() {
    while (true) {
      // 1. Every waiting message.
      while (true) {
        auto taken = messages_.try_recv();
        if (auto* error = std::get_if<RecvError>(&taken)) {
          // A closed channel can bring no further request, so it is handled like a Shutdown.
          if (*error == RecvError::Closed) return stop();
          break;
        }
        auto& message = std::get<HelperSessionMessage>(taken);
        if (auto* command = std::get_if<session_message::Command>(&message)) {
          commands_.push(encode_helper_command(command->command));
          if (auto failed = commands_.flush(stdin_.get())) return helper_output::Failed{std::move(*failed)};
        } else if (auto* release = std::get_if<session_message::ReleaseFrame>(&message)) {
          if (auto failed = send_release(release->release))
            return helper_output::Failed{"failed to release helper surface: " + *failed};
        } else {
          return stop();
        }
      }
      if (commands_.stalled(Clock::now()))
        return helper_output::Failed{"failed to write helper command: native video helper stopped reading its commands"};

      // 2. Wait for the helper, or for the next message.
      pollfd fds[4];
      int count = 0;
      int out_index = -1, surface_index = -1, in_index = -1;
      // After end of file the pipe would be reported as ready on every poll, so it leaves the set.
      // The loop goes on until the helper itself has ended.
      if (!reader_->at_end()) {
        out_index = count;
        fds[count++] = {reader_->fd(), POLLIN, 0};
      }
      surface_index = count;
      fds[count++] = {surface_.get(), POLLIN, 0};
      if (!commands_.empty()) {
        in_index = count;
        fds[count++] = {stdin_.get(), POLLOUT, 0};
      }
      fds[count++] = {messages_.wait_fd(), POLLIN, 0};
      // The process isn't part of the poll set; its end is noticed by the check at the bottom of
      // the loop. The 4 ms timeout bounds how long a quiet poll can delay that check.
      if (::poll(fds, static_cast<nfds_t>(count), static_cast<int>(PASS_WAIT.count())) < 0) {
        if (errno != EINTR) return helper_output::Failed{"failed to poll native video helper: " + system_text(errno)};
        for (auto& entry : fds) entry.revents = 0;
      }

      if (in_index >= 0 && fds[in_index].revents != 0) {
        if (auto failed = commands_.flush(stdin_.get())) return helper_output::Failed{std::move(*failed)};
      }

      // 3. Every complete line the pipe holds, and those that came with the
      // handshake's line or an earlier capped read.
      {
        constexpr std::string_view label = "helper event";
        if (out_index >= 0 && fds[out_index].revents != 0) {
          if (auto failed = reader_->fill(label)) return helper_output::Failed{std::move(*failed)};
        }
        while (true) {
          auto next = reader_->next();
          if (std::holds_alternative<LineReader::NoLine>(next)) break;
          if (std::holds_alternative<LineReader::TooLong>(next)) return helper_output::Failed{too_long_text(label)};
          auto event = parse_helper_event(std::get<LineReader::Line>(next).text);
          if (!event) return helper_output::Failed{"invalid helper event: " + event.error()};
          // A true result from send() means that the receiver is gone, so nobody is left to take a
          // final output and the run ends without one.
          if (outputs_.send(helper_output::Event{std::move(event).value()})) return std::nullopt;
        }
      }

      // 4. One surface packet.
      if (fds[surface_index].revents != 0) {
        if (auto received = receive_packet(surface_.get())) {
          if (auto* packet = std::get_if<Packet>(&*received)) {
            if (outputs_.send(helper_output::Surface{std::move(packet->message), std::move(packet->descriptors)}))
              return std::nullopt;
          } else {
            return helper_output::Failed{"failed to read helper surface message: " + std::get<std::string>(*received) +
                                         "; " + describe_after_surface_failure()};
          }
        }
      }

      // 5. Has it ended?
      if (!child_.running()) return exited();
    }
  }

  // Called at the end of a pass, so the lines and the packet read in it have gone out before this
  // last output. A non-zero exit is still an Exited here, with success false; stop() reports it as
  // Failed with a description.
  HelperOutput exited() {
    exit_seen_ = true;
    return helper_output::Exited{child_.exit_code() == 0};
  }

  // The socket can close a moment before the process can be reaped, so a dying helper might still
  // look alive. 20 probes, 5 ms apart, give it about 100 ms to show its exit status for the
  // message.
  std::string describe_after_surface_failure() {
    for (int probe = 0; probe < SURFACE_EXIT_PROBES; ++probe) {
      if (!child_.running()) {
        exit_seen_ = true;
        return "helper exited with " + child_.exit_description();
      }
      std::this_thread::sleep_for(SURFACE_EXIT_PROBE_INTERVAL);
    }
    return "helper still running";
  }

  std::optional<std::string> send_release(const surface_channel::SurfaceFrameRelease& release) {
    const std::string packet = surface_channel::encode_frame_release(release.generation, release.buffer_id,
                                                                      release.sequence);
    // Not waiting either: a helper that leaves its socket full of releases
    // has stopped reading them, and the run ends instead of hanging here.
    ssize_t sent;
    do {
      sent = ::send(surface_.get(), packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return system_text(errno);
    if (static_cast<std::size_t>(sent) != packet.size()) return std::string("surface channel sent a partial packet");
    return std::nullopt;
  }

  HelperOutput stop() {
    // Queued commands are given up: the helper is asked to end now.
    commands_.clear();
    // Closing its standard input is the request to end. The helper then has two seconds, and
    // nothing it writes in that time is read. An exit with code 0 is the only outcome reported as
    // Exited.
    stdin_.reset();
    const auto deadline = Clock::now() + STOP_GRACE;
    while (true) {
      if (!child_.running()) {
        exit_seen_ = true;
        if (child_.exit_code() == 0) return helper_output::Exited{true};
        return helper_output::Failed{"native video helper exited with " + child_.exit_description()};
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        child_.kill_group();
        if (!child_.kill()) return helper_output::Failed{"failed to terminate native video helper: " + system_text(errno)};
        child_.wait();
        exit_seen_ = true;
        return helper_output::Failed{"native video helper did not stop within 2 seconds"};
      }
      // The process descriptor wakes the wait as soon as the helper ends.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      const auto wait = std::min<std::chrono::milliseconds>(left, STOP_CHECK_INTERVAL);
      // The descriptor ends the wait early. Without one, the sleep of at most 10 ms limits how
      // late the exit is noticed.
      if (child_.pidfd() >= 0) {
        pollfd fd{child_.pidfd(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(wait.count()));
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  }

  // Kills the helper's group if it still runs, and reaps it.
  void end_helper() {
    if (!started_) return;
    // After a failed handshake, a Failed output or a vanished receiver the helper may still run,
    // and here it gets no grace period. If its end was already noticed, no kill is sent to a
    // process id that may have been reused.
    if (!exit_seen_ && child_.running()) {
      stdin_.reset();
      child_.kill_group();
      child_.kill();
      child_.wait();
    }
    exit_seen_ = true;
  }

  void close_descriptors() {
    commands_.clear();
    stdin_.reset();
    if (reader_) reader_->close();
    surface_.reset();
  }

  ReplySender reply_;
  Receiver<HelperSessionMessage> messages_;
  Sender<HelperOutput> outputs_;
  std::string helper_path_;
  bool force_copy_;

  util::UniqueFd surface_;
  util::process::Child child_;
  bool started_ = false;
  bool exit_seen_ = false;
  util::UniqueFd stdin_;
  std::optional<LineReader> reader_;
  CommandQueue commands_;
};

}  // namespace

void run_helper_session(ReplySender reply, Receiver<HelperSessionMessage> messages, Sender<HelperOutput> outputs,
                        std::string helper_path, bool force_copy) {
  Session session(std::move(reply), std::move(messages), std::move(outputs), std::move(helper_path), force_copy);
  session.run();
}

}  // namespace quillmarsh::native_video::helper_process
