// GTK in a test process (a drag source, screenshots) on a thread of its own, so that the test's thread can wait
// on the program while GTK keeps answering the X server.
#pragma once

#include "shell/reports.h"

#include <gtk/gtk.h>

#include <future>
#include <thread>

namespace quillmarsh::test {

// Work goes to its loop with on_main_loop.
class GtkLoop {
 public:
  GtkLoop() {
    std::promise<bool> running;
    auto started = running.get_future();
    thread_ = std::thread([&running] {
      static const bool display_open = gtk_init_check(nullptr, nullptr);
      if (!display_open) {
        running.set_value(false);
        return;
      }
      // Said from inside the loop: work handed over before it runs would run on the caller's thread.
      g_idle_add(
          +[](gpointer promise) -> gboolean {
            static_cast<std::promise<bool>*>(promise)->set_value(true);
            return G_SOURCE_REMOVE;
          },
          &running);
      gtk_main();
    });
    open_ = started.get();
  }
  ~GtkLoop() {
    if (open_) on_main_loop([] { gtk_main_quit(); });
    thread_.join();
  }
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

  bool open() const { return open_; }

 private:
  std::thread thread_;
  bool open_ = false;
};

}  // namespace quillmarsh::test
