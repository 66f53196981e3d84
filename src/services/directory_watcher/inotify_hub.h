// One inotify instance shared by many directory watches, read by one thread.
//
// The per-user limit on inotify instances is small (128 by default) while a
// library can watch hundreds of directories, so every watch of the program
// subscribes here instead of opening an instance of its own. A subscription
// covers one path, alone (flat) or with every directory below it
// (recursive, symbolic links followed); in recursive mode directories that
// appear later are added as they appear, and files already inside a
// directory that appears (created, or moved in) are reported as created,
// since inotify never reports them itself. A directory that leaves the tree
// takes its watches with it.
//
// A rename whose two halves the kernel reports together (same cookie, same
// read) is one Renamed event naming both paths, so that the record of a
// renamed file can follow it instead of being dropped and made anew.
//
// The same directory may belong to several subscriptions (nested watched
// directories, or one tree reached through a link): each gets the events
// under the path it knows the directory by. Events reach a subscription's
// sink on the reader thread, in order, in batches; sinks must not block.
// When the kernel's queue overflows, every subscription gets an Overflow
// event: events were lost and only a rescan can tell what happened.
//
// A subscription may name directories it does not want (the program's own
// folders, and folders reached through a link that another watch already
// covers): they are never watched, neither at the start nor when they appear
// later, so nothing inside them is ever reported. They are asked for by
// resolved path, with whether the directory was reached through a link (it
// is one, or lies below one followed from the subscription's path); only
// links cost a lookup to resolve.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::services::directory_watcher {

enum class WatchEventKind {
  Create,       // IN_CREATE, or a file found inside a directory that appeared
  Modify,       // IN_MODIFY
  Metadata,     // IN_ATTRIB
  CloseWrite,   // IN_CLOSE_WRITE
  RenamedTo,    // IN_MOVED_TO: the entry's new path
  RenamedFrom,  // IN_MOVED_FROM (the old path); IN_MOVE_SELF (a watched directory itself moved)
  Renamed,      // an IN_MOVED_FROM and IN_MOVED_TO pair of one rename inside the watch: old path, new path
  Remove,       // IN_DELETE; IN_DELETE_SELF (a watched directory itself deleted)
  Overflow,     // IN_Q_OVERFLOW: events were dropped; no paths
};

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Overflow;
  std::vector<std::string> paths;  // absolute, the bytes as the file system has them
  bool is_directory = false;
};

class InotifyHub : public std::enable_shared_from_this<InotifyHub> {
 public:
  using Sink = std::function<void(std::vector<WatchEvent>)>;
  // Whether a directory, by its resolved path, is to be left out;
  // `through_link`: it is a link, or lies below one followed from the
  // subscription's path (never so for that path itself). Called on the
  // reader thread and while subscribing; must not block for long.
  using SkipDirectory = std::function<bool(std::string_view resolved, bool through_link)>;

  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class InotifyHub;
    Subscription(std::shared_ptr<InotifyHub> hub, std::uint64_t id) : hub_(std::move(hub)), id_(id) {}
    std::shared_ptr<InotifyHub> hub_;
    std::uint64_t id_;
  };

  // Opens the instance and starts the reader thread. Throws std::system_error.
  static std::shared_ptr<InotifyHub> create();
  ~InotifyHub();
  InotifyHub(const InotifyHub&) = delete;
  InotifyHub& operator=(const InotifyHub&) = delete;

  // Watches `path` (a directory, or any other file) and, when `recursive`,
  // every directory below it, leaving out those `skip` names (a `path` that
  // is itself left out gives a subscription without watches). Events can
  // reach `sink` before this returns. Throws std::system_error when `path`
  // itself cannot be watched; a directory below it that cannot be watched is
  // logged and passed over. Releasing the subscription ends its watches; once
  // the release returns, its sink is not called again.
  std::unique_ptr<Subscription> subscribe(const std::string& path, bool recursive, Sink sink,
                                          SkipDirectory skip = {});

  // How many kernel watches the instance holds (for tests and diagnostics).
  std::size_t watch_count() const;

 private:
  struct Binding {
    std::uint64_t subscription = 0;
    std::string directory;  // the path this subscription knows the watched directory by
    bool through_link = false;  // `directory` was reached through a link
  };
  struct SubscriptionState {
    std::string root;
    bool recursive = false;
    std::shared_ptr<Sink> sink;
    SkipDirectory skip;
  };
  using Batches = std::map<std::uint64_t, std::vector<WatchEvent>>;
  // The RenamedFrom events of one read awaiting their other half: (cookie,
  // subscription) to the event's index in that subscription's batch.
  using OpenRenames = std::map<std::pair<std::uint32_t, std::uint64_t>, std::size_t>;

  InotifyHub(int inotify_fd, int wake_fd);
  void run();
  void handle_buffer(const char* data, std::size_t length, Batches& batches, OpenRenames& renames);
  // With mutex_ held. Adds `directory` (and, recursive, what lies below)
  // for `subscription`; files found inside are reported when `report_files`.
  // `resolved` is the directory's resolved path when `skip` is set;
  // `through_link` whether it was reached through a link.
  int add_directory(std::uint64_t subscription, const std::string& directory, const std::string& resolved,
                    bool through_link, const SkipDirectory& skip, bool recursive, bool report_files,
                    std::vector<WatchEvent>* found, std::set<std::pair<dev_t, ino_t>>& visited);
  void drop_tree(std::uint64_t subscription, const std::string& directory);
  void drop_binding_if(int wd, const std::function<bool(const Binding&)>& match);
  void unsubscribe(std::uint64_t id);

  int inotify_fd_;
  int wake_fd_;
  mutable std::mutex mutex_;  // the maps below
  std::map<int, std::vector<Binding>> bindings_;
  std::map<std::uint64_t, SubscriptionState> subscriptions_;
  std::uint64_t next_subscription_ = 1;
  // Held while sinks are called, so that a finished unsubscribe means no
  // further call of that sink.
  std::mutex delivery_mutex_;
  std::thread reader_;
};

}  // namespace quillmarsh::services::directory_watcher
