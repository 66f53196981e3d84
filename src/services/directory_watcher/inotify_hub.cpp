/*
 * Turns kernel inotify events into per-subscription batches of path events and hands them to each
 * subscriber's sink. A reader thread polls the inotify descriptor, translates what it reads
 * through the bindings from watch descriptors to paths, joins rename halves, and then calls the
 * sinks. New folders are watched and moved-away ones dropped while their events are translated, so
 * later events in the same read already meet the updated bindings. mutex_ guards the bindings and
 * subscriptions and is not held while a sink runs; delivery_mutex_ is held then, which lets
 * unsubscribing wait for a running sink.
 */
#include "services/directory_watcher/inotify_hub.h"

#include "db/owned_paths.h"
#include "util/log.h"
#include "util/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace quillmarsh::services::directory_watcher {
namespace {

// How long the second half of a rename is awaited when a read ended after its first half.
constexpr int RENAME_PAIR_WAIT_MS = 50;
// With the wait above, an unpaired half delays a delivery by at most 4 × 50 = 200 ms of polling.
constexpr int RENAME_PAIR_READS = 4;
// Queue overflow, IN_IGNORED and the IN_ISDIR flag are reported by the kernel without being
// requested here, yet handle_buffer relies on all three.
constexpr std::uint32_t WATCH_MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

std::shared_ptr<spdlog::logger> log() { return util::log::get("quillmarsh_lib::services::directory_watcher"); }

// The first matching bit decides. A moved watch root (IN_MOVE_SELF) counts as the first half of a
// rename, and a mask with none of these bits, such as an unmount, gives nullopt and is dropped by
// the caller.
std::optional<WatchEventKind> kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return WatchEventKind::Create;
  if (mask & IN_MODIFY) return WatchEventKind::Modify;
  if (mask & IN_ATTRIB) return WatchEventKind::Metadata;
  if (mask & IN_CLOSE_WRITE) return WatchEventKind::CloseWrite;
  if (mask & IN_MOVED_TO) return WatchEventKind::RenamedTo;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) return WatchEventKind::RenamedFrom;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return WatchEventKind::Remove;
  return std::nullopt;
}

std::string join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// The trailing slash keeps siblings apart: "/a/bc" is not below "/a/b", because the prefix
// compared is "/a/b/".
bool is_below_or_at(const std::string& path, const std::string& directory) {
  if (path == directory) return true;
  std::string prefix = directory;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

InotifyHub::Subscription::~Subscription() { hub_->unsubscribe(id_); }

std::shared_ptr<InotifyHub> InotifyHub::create() {
  util::UniqueFd inotify_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_fd) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  util::UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd) throw std::system_error(errno, std::generic_category(), "eventfd");
  std::shared_ptr<InotifyHub> hub(new InotifyHub(inotify_fd.get(), wake_fd.get()));
  // The hub closes them from here on.
  inotify_fd.release();
  wake_fd.release();
  // The thread starts last, once the hub owns both descriptors. It gets a raw pointer because a
  // shared one would keep the hub alive for as long as the thread runs, and the destructor that
  // stops the thread would not be reached.
  hub->reader_ = std::thread([raw = hub.get()] { raw->run(); });
  return hub;
}

InotifyHub::InotifyHub(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

InotifyHub::~InotifyHub() {
  // Makes wake_fd_ readable, which ends run() at its next poll; nobody reads the value back, so
  // the signal cannot be lost.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

// Counts watch descriptors, not paths or subscriptions: two subscriptions on the same folder share
// one descriptor and count once.
std::size_t InotifyHub::watch_count() const {
  std::lock_guard lock(mutex_);
  return bindings_.size();
}

std::unique_ptr<InotifyHub::Subscription> InotifyHub::subscribe(const std::string& path, bool recursive, Sink sink,
                                                                SkipDirectory skip) {
  // Resolving may touch a slow file system; it happens before the lock.
  const std::string resolved = skip ? db::resolve_existing_part(path) : std::string();
  // A left-out root still yields a valid subscription; it just has no watches.
  const bool left_out = skip && skip(resolved, false);
  std::uint64_t id = 0;
  {
    // Held across the whole walk, so the reader cannot translate events of the new watches before
    // their bindings exist.
    std::lock_guard lock(mutex_);
    id = next_subscription_++;
    subscriptions_[id] = SubscriptionState{path, recursive, std::make_shared<Sink>(std::move(sink)), skip};
    std::set<std::pair<dev_t, ino_t>> visited;
    // Files already present are not reported to a new subscriber. A negative result concerns the
    // root alone, since failures further down are logged and passed over; no binding was made
    // then, so erasing the subscription undoes everything.
    const int result =
        left_out ? 0 : add_directory(id, path, resolved, false, skip, recursive, false, nullptr, visited);
    if (result < 0) {
      subscriptions_.erase(id);
      throw std::system_error(-result, std::generic_category(), path);
    }
  }
  return std::unique_ptr<Subscription>(new Subscription(shared_from_this(), id));
}

// Returns the watch descriptor or a negative errno for this directory itself. The watch is set
// before the listing, so a file created in between may be reported twice but is not missed. The
// caller holds mutex_.
int InotifyHub::add_directory(std::uint64_t subscription, const std::string& directory, const std::string& resolved,
                              bool through_link, const SkipDirectory& skip, bool recursive, bool report_files,
                              std::vector<WatchEvent>* found, std::set<std::pair<dev_t, ino_t>>& visited) {
  const int wd = ::inotify_add_watch(inotify_fd_, directory.c_str(), WATCH_MASK);
  if (wd < 0) return -errno;
  // The kernel returns the same descriptor for the same inode, so a folder reached by several
  // paths or subscriptions collects several bindings here.
  auto& bindings = bindings_[wd];
  // Without this check, walking a folder again under the same path would deliver each of its
  // events twice.
  const bool bound = std::any_of(bindings.begin(), bindings.end(), [&](const Binding& b) {
    return b.subscription == subscription && b.directory == directory;
  });
  if (!bound) bindings.push_back({subscription, directory, through_link});
  if (!recursive && !report_files) return wd;

  util::UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return wd;  // a watched file, or a directory that cannot be listed
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(opened.get()), &::closedir);
  if (!listing) return wd;
  const int fd = opened.release();  // the listing closes it
  // Stops link cycles: with /a/loop pointing to /a, /a/loop gets its own binding but is not listed
  // again, so the walk ends.
  struct stat own {};
  if (::fstat(fd, &own) == 0 && !visited.insert({own.st_dev, own.st_ino}).second) return wd;

  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_directory = entry->d_type == DT_DIR;
    bool is_file = entry->d_type == DT_REG;
    const bool plain = is_directory || is_file;
    const bool linked = entry->d_type == DT_LNK;
    if (linked || entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      // Flags of 0 follow the link, so the type is the target's; a dangling link fails here and is
      // passed over.
      if (::fstatat(fd, entry->d_name, &info, 0) != 0) continue;
      is_directory = S_ISDIR(info.st_mode);
      is_file = S_ISREG(info.st_mode);
    }
    const std::string child = join(directory, name);
    // A plain entry's resolved path is its folder's joined with its name.
    std::string child_resolved;
    bool child_through_link = through_link;
    // Resolving costs file system calls, so a plain entry just extends its parent's resolved path.
    // Plain files are left unresolved, as the file check below asks skip about non-plain ones
    // only.
    if (skip && (is_directory || (is_file && report_files && !plain))) {
      child_resolved = plain ? join(resolved, name) : db::resolve_existing_part(child);
      // An entry of unknown type that resolves beside its name is a plain one after all.
      if (!plain && child_resolved != join(resolved, name)) child_through_link = true;
    }
    if (is_file && report_files && found) {
      // A link to a file is followed unless it leads into a folder left out whatever the way in.
      if (!plain && skip && skip(child_resolved, false)) continue;
      found->push_back({WatchEventKind::Create, {child}, false});
    } else if (is_directory && recursive) {
      if (skip && skip(child_resolved, child_through_link)) continue;
      const int result = add_directory(subscription, child, child_resolved, child_through_link, skip, true,
                                       report_files, found, visited);
      if (result < 0 && linked)
        log()->warn("[Watcher] Failed to watch symlinked dir {}: {}", child, std::strerror(-result));
      else if (result < 0)
        log()->warn("[Watcher] Failed to watch dir {}: {}", child, std::strerror(-result));
    }
  }
  return wd;
}

// The kernel watch goes away with its last binding, so other subscriptions on the same folder keep
// theirs. The caller holds mutex_.
void InotifyHub::drop_binding_if(int wd, const std::function<bool(const Binding&)>& match) {
  auto found = bindings_.find(wd);
  if (found == bindings_.end()) return;
  auto& bindings = found->second;
  bindings.erase(std::remove_if(bindings.begin(), bindings.end(), match), bindings.end());
  if (bindings.empty()) {
    ::inotify_rm_watch(inotify_fd_, wd);
    bindings_.erase(found);
  }
}

// A kernel watch follows the inode, so after a move it would go on reporting events under the old
// path. Dropping the tree prevents that.
void InotifyHub::drop_tree(std::uint64_t subscription, const std::string& directory) {
  // The descriptors are copied first because drop_binding_if may erase from the map being walked.
  std::vector<int> wds;
  for (const auto& [wd, bindings] : bindings_) wds.push_back(wd);
  for (const int wd : wds)
    drop_binding_if(
        wd, [&](const Binding& b) { return b.subscription == subscription && is_below_or_at(b.directory, directory); });
}

void InotifyHub::unsubscribe(std::uint64_t id) {
  {
    // This lock must end before the wait below: run() takes delivery_mutex_ first and mutex_
    // second, and holding them here in the opposite order could deadlock.
    std::lock_guard lock(mutex_);
    std::vector<int> wds;
    for (const auto& [wd, bindings] : bindings_) wds.push_back(wd);
    for (const int wd : wds) drop_binding_if(wd, [&](const Binding& b) { return b.subscription == id; });
    subscriptions_.erase(id);
  }
  // A delivery in progress may still hold the sink; wait for it to end.
  if (std::this_thread::get_id() != reader_.get_id()) {
    // After this no call of the sink is running or will follow. The caller must not hold a lock
    // that the sink needs. On the reader thread the wait is left out, since run() already holds
    // this mutex while calling sinks.
    std::lock_guard wait(delivery_mutex_);
  }
}

// Appends to batches and renames, which the caller carries over several reads so that a rename
// split between two reads can still be joined. The caller holds mutex_.
void InotifyHub::handle_buffer(const char* data, std::size_t length, Batches& batches, OpenRenames& renames) {
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= length) {
    inotify_event event{};
    std::memcpy(&event, data + at, sizeof event);
    // The kernel pads names with null bytes and len includes the padding, so the real length has
    // to be measured.
    const std::string_view name = event.len ? std::string_view(data + at + sizeof(inotify_event),
                                                               ::strnlen(data + at + sizeof(inotify_event), event.len))
                                            : std::string_view();
    at += sizeof(inotify_event) + event.len;

    if (event.mask & IN_Q_OVERFLOW) {
      // An overflow event carries no usable watch descriptor, so every subscription is told that
      // it may have lost events.
      for (const auto& [id, state] : subscriptions_) batches[id].push_back({WatchEventKind::Overflow, {}, false});
      continue;
    }
    if (event.mask & IN_IGNORED) {
      // The kernel has already removed this watch, for instance after its folder was deleted.
      bindings_.erase(event.wd);
      continue;
    }
    const auto kind = kind_of(event.mask);
    if (!kind) continue;
    const auto found = bindings_.find(event.wd);
    if (found == bindings_.end()) continue;
    // A copy, because add_directory and drop_tree below change bindings_ during the loop.
    const std::vector<Binding> bindings = found->second;
    const bool is_directory = (event.mask & IN_ISDIR) != 0;
    const bool self = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;

    for (const auto& binding : bindings) {
      auto subscription = subscriptions_.find(binding.subscription);
      if (subscription == subscriptions_.end()) continue;
      const std::string path = self || name.empty() ? binding.directory : join(binding.directory, name);
      auto& batch = batches[binding.subscription];
      const auto rename_key = std::make_pair(event.cookie, binding.subscription);
      // The stored index finds the first half even after the batch has grown. If RenamedFrom
      // "/a/x" sits at index 3, its partner turns entry 3 into Renamed with the paths "/a/x" and
      // "/a/y", keeping its place in the order. The key includes the subscription, so a move
      // between two subscriptions stays a RenamedFrom in one and a RenamedTo in the other.
      if (*kind == WatchEventKind::RenamedTo && event.cookie != 0 && renames.count(rename_key)) {
        auto& pair = batch[renames[rename_key]];
        pair.kind = WatchEventKind::Renamed;
        pair.paths.push_back(path);
        renames.erase(rename_key);
      } else {
        if (*kind == WatchEventKind::RenamedFrom && !self && event.cookie != 0) renames[rename_key] = batch.size();
        batch.push_back({*kind, {path}, is_directory || self});
      }
      if (!subscription->second.recursive || !is_directory || self) continue;
      if (*kind == WatchEventKind::Create || *kind == WatchEventKind::RenamedTo) {
        const auto& skip = subscription->second.skip;
        const std::string resolved = skip ? db::resolve_existing_part(path) : std::string();
        // A plain folder that appeared: through a link only when its parent was reached through one.
        if (skip && skip(resolved, binding.through_link)) continue;
        std::set<std::pair<dev_t, ino_t>> visited;
        // Files may have landed in the folder before its watch existed, so those found are added
        // to the batch as Create events.
        const int result = add_directory(binding.subscription, path, resolved, binding.through_link, skip, true, true,
                                         &batch, visited);
        if (result < 0) log()->warn("[Watcher] Failed to watch dir {}: {}", path, std::strerror(-result));
      } else if (*kind == WatchEventKind::RenamedFrom) {
        drop_tree(binding.subscription, path);
      }
    }
  }
}

void InotifyHub::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log()->error("[Watcher] Event thread stopped: {}", std::strerror(errno));
      return;
    }
    if (fds[1].revents) return;
    // Drains the non-blocking descriptor until a read returns nothing; the wake descriptor is
    // looked at again only after that.
    for (;;) {
      const ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
      if (length <= 0) break;
      Batches batches;
      OpenRenames renames;
      {
        std::lock_guard lock(mutex_);
        handle_buffer(buffer, static_cast<std::size_t>(length), batches, renames);
      }
      // The kernel queues the two halves of one rename one after the other, and a read can fall between them.
      // Delivered apart, the rename would become a removal and a new file, and the records (tags, ratings) would
      // not follow the file: while a half is open, its other half is awaited a moment longer. A move out of the
      // watch never gets one, and costs that moment.
      // Bounded, so that a steady stream of events behind a move out of the watch still gets delivered.
      for (int extra = 0; !renames.empty() && extra < RENAME_PAIR_READS; ++extra) {
        // Waits without mutex_, so subscribing and unsubscribing are not held up.
        pollfd more{inotify_fd_, POLLIN, 0};
        if (::poll(&more, 1, RENAME_PAIR_WAIT_MS) <= 0) break;
        const ssize_t further = ::read(inotify_fd_, buffer, sizeof buffer);
        if (further <= 0) break;
        std::lock_guard lock(mutex_);
        handle_buffer(buffer, static_cast<std::size_t>(further), batches, renames);
      }
      std::lock_guard delivering(delivery_mutex_);
      std::vector<std::pair<std::shared_ptr<Sink>, std::vector<WatchEvent>>> deliveries;
      {
        // Looks the sinks up again, since a subscription may have ended since its events were
        // translated; its batch is then dropped.
        std::lock_guard lock(mutex_);
        for (auto& [id, events] : batches)
          if (auto state = subscriptions_.find(id); state != subscriptions_.end())
            deliveries.emplace_back(state->second.sink, std::move(events));
      }
      // Runs without mutex_, so a sink may itself subscribe or unsubscribe. A slow sink holds up
      // the reading of events for all subscriptions.
      for (auto& [sink, events] : deliveries) (*sink)(std::move(events));
    }
  }
}

}  // namespace quillmarsh::services::directory_watcher
