/*
 * Serialises JSON messages to standard output as newline-ended lines and to a socket as single
 * packets, and sends diagnostics to standard error. Each destination has its own mutex, held for
 * the whole write, so messages from several threads do not interleave. Losing standard output ends
 * the process, while a failed packet send is reported to the caller.
 */
#include "output.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace quillmarsh_native_video {
namespace {

std::mutex events_lock;
std::mutex packets_lock;
std::mutex log_lock;

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data: if 4 of 10 bytes go out, the next pass starts at
    // offset 4 with 6 left.
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

void emit_event(const Json& event) {
  // Invalid UTF-8 from a file's tags is replaced rather than thrown at the streaming thread.
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  std::lock_guard guard(events_lock);
  if (!write_all(STDOUT_FILENO, line.data(), line.size())) {
    // Logging with events_lock held cannot deadlock, since log_line takes only log_lock.
    log_line(std::string("standard output is gone (") + std::strerror(errno) + "); stopping");
    ::_exit(0);
  }
}

bool send_surface_packet(int channel, const Json& message, int descriptor) {
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  iovec data{text.data(), text.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  // Declared outside the branch because sendmsg reads it later through msg_control.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (descriptor >= 0) {
    std::memset(control, 0, sizeof control);
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* attached = CMSG_FIRSTHDR(&header);
    attached->cmsg_level = SOL_SOCKET;
    attached->cmsg_type = SCM_RIGHTS;
    attached->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(attached), &descriptor, sizeof(int));
  }
  std::lock_guard guard(packets_lock);
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t sent = ::sendmsg(channel, &header, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<size_t>(sent) == text.size();
    if (errno == EINTR) continue;
    return false;
  }
}

void log_line(const std::string& text) {
  std::lock_guard guard(log_lock);
  std::fprintf(stderr, "[quillmarsh-native-video] %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace quillmarsh_native_video
