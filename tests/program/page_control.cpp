/*
 * Drives and watches a page from a test over HTTP on loopback. The constructor starts a server
 * thread, learns its port and writes the page script with that port filled in, so the script file
 * must not be read before construction ends. The test thread queues actions in pending_, the
 * script fetches them one at a time from /next, carries them out and posts the outcome to /report.
 * There handle files it in reports_ under a key made of its kind and its id or name, and the run
 * and wait methods look it up by the same key. The mutex guards the queue and the id counter,
 * which both threads touch.
 */
#include "program/page_control.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <fstream>
#include <future>
#include <stdexcept>

namespace quillmarsh::test {
namespace {

// Runs in the page's main world after the shell's bridge, at document start.
// The page's policy forbids eval, so the test sends named actions, not code.
constexpr const char* PAGE_SCRIPT = R"JS((function () {
  "use strict";
  const CONTROL = "@CONTROL@";
  const report = (message) => {
    message.at = performance.now();
    return fetch(CONTROL + "/report", { method: "POST", body: JSON.stringify(message) }).catch(() => {});
  };

  // The program's events, on their way to the page's own dispatcher.
  let dispatcher;
  Object.defineProperty(window, "__QUILLMARSH_SHELL__", {
    configurable: true,
    get() { return dispatcher; },
    set(installed) {
      dispatcher = {
        dispatch(event, payload) {
          report({ kind: "event", event, payload });
          return installed.dispatch(event, payload);
        },
      };
    },
  });

  // The page's own commands through the bridge, each reported with its reply once it comes: the page finds a
  // stand-in for the bridge that hands every message to the shell's own handler (which the shell keeps in
  // __quillmarshBridge, with its token) and reports it. The test's own invocations below go to the shell's
  // handler directly and are not reported.
  const shellBridge = () => window.__quillmarshBridge;
  if (shellBridge()) {
    const reported = {
      postMessage(message) {
        const sent = performance.now();
        const answer = shellBridge().postMessage(message);
        let call = {};
        try { call = JSON.parse(message); } catch (error) { call = { cmd: null, args: message }; }
        Promise.resolve(answer).then(
          (reply) => {
            let value = reply;
            try { value = JSON.parse(reply); } catch (error) { /* reported as it came */ }
            report({ kind: "call", cmd: call.cmd, args: call.args, reply: value, sent });
          },
          (error) => report({ kind: "call", cmd: call.cmd, args: call.args, thrown: String(error), sent }));
        return answer;
      },
    };
    // The window's "webkit" cannot be replaced, but what its "messageHandlers" gives can: the engine defines it
    // on the namespace's prototype, which every script wrapper of the namespace shares.
    const handlers = { quillmarsh: reported };
    try {
      Object.defineProperty(Object.getPrototypeOf(window.webkit), "messageHandlers", {
        configurable: true,
        get: () => handlers,
      });
    } catch (error) {
      report({ kind: "event", event: "page-control-no-call-log", payload: String(error) });
    }
  }

  // What the page shows: an element appears, changes its text or goes.
  const WATCHED = {
    loading: '[data-testid="loading-screen"]',
    version: '[data-testid="title-bar-version"]',
    lightbox: '[data-testid="direct-file-name"]',
  };
  const shown = {};
  const look = () => {
    for (const [name, selector] of Object.entries(WATCHED)) {
      const element = document.querySelector(selector);
      const text = element ? element.textContent : null;
      if (name in shown && shown[name] === text) continue;
      shown[name] = text;
      report({ kind: "shown", name, text });
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });

  const actions = {
    // The shell's own handler object, which the global object holds for the document's life.
    async invoke(action) {
      const bridge = shellBridge() || window.webkit.messageHandlers.quillmarsh;
      return JSON.parse(await bridge.postMessage(JSON.stringify({ cmd: action.cmd, args: action.args || {} })));
    },
    // Grows the script heap well past its size and lets it go again, so that the engine runs full collections,
    // which take every script object that nothing holds.
    async collect() {
      let kept = [];
      for (let round = 0; round < 40; round++) {
        const chunk = new Array(100000);
        for (let i = 0; i < chunk.length; i++) chunk[i] = { round, i };
        kept.push(chunk);
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      kept = null;
      for (let round = 0; round < 40; round++) {
        const chunk = new Array(100000);
        for (let i = 0; i < chunk.length; i++) chunk[i] = { round, i };
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      return true;
    },
    text(action) {
      const element = document.querySelector(action.selector);
      return element ? element.textContent : null;
    },
    hidden() {
      return window.__quillmarsh_hidden === true;
    },
    click(action) {
      const element = document.querySelector(action.selector);
      if (!element) return false;
      element.click();
      return true;
    },
    // Types into a text field as a user would: the value through the element's own setter (so the page's
    // framework sees a change), then the input event. False when there is no such field.
    fill(action) {
      const element = document.querySelector(action.selector);
      if (!element) return false;
      element.focus();
      const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(element), "value").set;
      setter.call(element, action.value);
      element.dispatchEvent(new Event("input", { bubbles: true }));
      return true;
    },
    // Chooses an entry of a drop-down as a user would: the value through the element's own setter, then the
    // change event. False when there is no such drop-down.
    choose(action) {
      const element = document.querySelector(action.selector);
      if (!element) return false;
      element.focus();
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(element, action.value);
      element.dispatchEvent(new Event("change", { bubbles: true }));
      return true;
    },
    // Where the first element matching the selector is, in the page's pixels, or null.
    rect(action) {
      const element = document.querySelector(action.selector);
      if (!element) return null;
      const box = element.getBoundingClientRect();
      return { x: box.x, y: box.y, width: box.width, height: box.height };
    },
    // Whether the first image matching the selector has loaded, and its natural size; null when there is none.
    image(action) {
      const element = document.querySelector(action.selector);
      if (!element) return null;
      return { complete: element.complete, width: element.naturalWidth, height: element.naturalHeight };
    },
    // The text of an element inside the frame at action.frame, which may be of another origin: asked by message
    // of a page that answers such questions (the studio's stand-in editor); null when it does not answer.
    frameText(action) {
      const frame = document.querySelector(action.frame);
      const target = frame ? frame.contentWindow : null;
      if (!target) return null;
      const id = String(Math.random()).slice(2);
      return new Promise((resolve) => {
        const done = (value) => {
          clearTimeout(timer);
          window.removeEventListener("message", answer);
          resolve(value);
        };
        const answer = (event) => {
          const data = event.data;
          if (event.source === target && data && data.channel === "quillmarsh-test-frame" && data.id === id)
            done(data.text);
        };
        const timer = setTimeout(() => done(null), 5000);
        window.addEventListener("message", answer);
        target.postMessage({ channel: "quillmarsh-test-frame", id, selector: action.selector }, "*");
      });
    },
    // An attribute of the first element matching the selector, or null.
    attribute(action) {
      const element = document.querySelector(action.selector);
      return element ? element.getAttribute(action.name) : null;
    },
    // A form control's state, or null when there is none.
    control(action) {
      const element = document.querySelector(action.selector);
      return element ? { checked: element.checked, disabled: element.disabled } : null;
    },
    // Where the first media element matching the selector is in its playback.
    media(action) {
      const element = document.querySelector(action.selector);
      if (!element) return null;
      if (action.muted) element.muted = true;
      if (action.play && element.paused)
        element.play().catch((error) => { element.dataset.playRefused = String(error); });
      return {
        currentTime: element.currentTime,
        paused: element.paused,
        readyState: element.readyState,
        videoWidth: element.videoWidth || 0,
        videoHeight: element.videoHeight || 0,
        error: element.error ? element.error.code : null,
        refused: element.dataset.playRefused || null,
        networkState: element.networkState,
        buffered: Array.from({ length: element.buffered.length },
                             (_, i) => [element.buffered.start(i), element.buffered.end(i)]),
      };
    },
    // The text tracks of the first media element matching the selector: label, mode, how many cues and the texts
    // of the active ones; with `at`, the element is paused there first. Null when there is no such element.
    tracks(action) {
      const element = document.querySelector(action.selector);
      if (!element) return null;
      if (typeof action.at === "number") {
        element.pause();
        if (Math.abs(element.currentTime - action.at) > 0.05) element.currentTime = action.at;
      }
      return Array.from(element.textTracks, (track) => ({
        label: track.label,
        mode: track.mode,
        cues: track.cues ? track.cues.length : 0,
        active: Array.from(track.activeCues || [], (cue) => cue.text),
      }));
    },
    // A key pressed on the page as a user would: keydown and keyup on the focused element (the document's body
    // when none is), bubbling to the page's own handlers.
    key(action) {
      const target = document.activeElement || document.body;
      for (const type of ["keydown", "keyup"])
        target.dispatchEvent(new KeyboardEvent(type, { key: action.key, bubbles: true, cancelable: true }));
      return true;
    },
    // The frames a media element presented and dropped so far (getVideoPlaybackQuality), with its time; null
    // when there is no such element.
    quality(action) {
      const element = document.querySelector(action.selector);
      if (!element || typeof element.getVideoPlaybackQuality !== "function") return null;
      const quality = element.getVideoPlaybackQuality();
      return {
        total: quality.totalVideoFrames,
        dropped: quality.droppedVideoFrames,
        currentTime: element.currentTime,
        paused: element.paused,
        at: performance.now(),
      };
    },
    async fetch(action) {
      const out = {};
      for (const path of action.paths) {
        const response = await fetch(path);
        const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", await response.arrayBuffer()));
        out[path] = {
          status: response.status,
          type: response.headers.get("content-type"),
          policy: response.headers.get("content-security-policy"),
          sha: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""),
        };
      }
      return out;
    },
  };
  (async () => {
    for (;;) {
      try {
        const response = await fetch(CONTROL + "/next", { cache: "no-store" });
        if (response.status === 200) {
          const action = await response.json();
          try {
            report({ kind: "result", id: action.id, value: await actions[action.kind](action) });
          } catch (error) {
            report({ kind: "result", id: action.id, thrown: String(error) });
          }
          continue;
        }
      } catch (error) {
        // The test's server is not up yet or went away: ask again.
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();
})();
)JS";

// Fills in the reply to one request; without a type the reply has no body, as with 204 and 404.
// The script posts its reports as plain strings, which a browser sends across origins without
// asking first, so there is no handling of OPTIONS requests here.
void answer(SoupServerMessage* message, int status, const std::string& type = {}, const std::string& body = {}) {
  auto* headers = soup_server_message_get_response_headers(message);
  // The page's origin is the shell's own scheme.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  // The script asks for the same address again and again, so a stored reply would hand it an old
  // action or an old "nothing to do".
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_server_message_set_status(message, status, nullptr);
  // The body is copied because libsoup sends it after the handler has returned, when the caller's
  // string is gone.
  if (!type.empty()) soup_server_message_set_response(message, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

}  // namespace

PageControl::PageControl() {
  // Carries the port, or the reason there is none, from the server thread to the constructor,
  // which waits for it below.
  std::promise<std::uint16_t> listening;
  auto port = listening.get_future();
  thread_ = std::thread([this, &listening] {
    GMainContext* context = g_main_context_new();
    // libsoup attaches the listening socket to the thread's default context, so this has to come
    // before the server listens. It makes handle run on this thread, whatever main loop the test
    // itself has or lacks.
    g_main_context_push_thread_default(context);
    // Set before the promise is fulfilled, so the destructor, which can run only after the
    // constructor has seen the port, finds the loop here.
    loop_ = g_main_loop_new(context, FALSE);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, &PageControl::handle, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      // The exception copies the message, so the error can be freed right after. The loop is not
      // run on this path: the thread goes straight to its cleanup and ends, which lets the
      // constructor join it.
      listening.set_exception(std::make_exception_ptr(std::runtime_error(error->message)));
      g_error_free(error);
    } else {
      // The system's choice of port can be read only once the server listens. The list and its
      // entries belong to the caller, hence the full free below.
      GSList* uris = soup_server_get_uris(server);
      listening.set_value(static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data))));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      // Blocks here, serving requests, until the destructor quits the loop.
      g_main_loop_run(loop_);
    }
    // Taken down on the thread that set it up and in reverse order: the server goes before its
    // context, and a thread default context must be popped by the thread that pushed it.
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  std::uint16_t control_port = 0;
  try {
    control_port = port.get();
  } catch (...) {
    // A constructor that throws does not get its destructor run, but its members are still
    // destroyed, and destroying a std::thread that was not joined ends the whole process.
    thread_.join();
    throw;
  }
  std::string text = PAGE_SCRIPT;
  text.replace(text.find("@CONTROL@"), 9, "http://127.0.0.1:" + std::to_string(control_port));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // is complete when the constructor returns.
  std::ofstream(script()) << text;
}

PageControl::~PageControl() {
  // Makes g_main_loop_run return on the server thread. The join must follow before the members go,
  // since handle uses the queue, the mutex and the reports through its self pointer.
  g_main_loop_quit(loop_);
  thread_.join();
}

// Static because libsoup takes a plain C callback; the object comes back through the user data
// given to soup_server_add_handler. Runs on the server thread.
void PageControl::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self_pointer) {
  auto* self = static_cast<PageControl*>(self_pointer);
  const std::string route = path;
  if (route == "/next") {
    std::lock_guard lock(self->mutex_);
    // On 204 the script sleeps 100 ms before it asks again; after a 200 it asks again as soon as
    // the action is done.
    if (self->pending_.empty()) return answer(message, 204);
    // Taken from the front and removed under one lock, so actions go out in the order queued and
    // each is handed out once. If the page goes away while working on one, it is not sent again
    // and its run waits out the limit. The script finishes an action before asking for the next,
    // so a long one such as "collect" holds up those behind it.
    const auto action = self->pending_.front().dump();
    self->pending_.pop_front();
    return answer(message, 200, "application/json", action);
  }
  if (route == "/report") {
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(message));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // An empty body has a null data pointer, which std::string must not be given. With exceptions
    // turned off, text that is not JSON gives a discarded value instead of throwing into libsoup's
    // C code; it is no object, so its kind is empty and nothing is filed.
    auto report = Json::parse(std::string(data ? data : "", size), nullptr, false);
    g_bytes_unref(bytes);
    const auto kind = report.is_object() ? report.value("kind", "") : "";
    if (kind == "result")
      self->reports_.put("result:" + std::to_string(report.value("id", -1L)), report);
    else if (kind == "event")
      self->reports_.put("event:" + report.value("event", ""), {{"payload", report["payload"]}, {"at", report["at"]}});
    else if (kind == "call")
      self->reports_.put("call:" + report.value("cmd", ""), {{"args", report["args"]},
                                                             {"reply", report.contains("reply") ? report["reply"] : Json()},
                                                             {"thrown", report.contains("thrown") ? report["thrown"] : Json()},
                                                             {"sent", report["sent"]}});
    else if (kind == "shown")
      self->reports_.put("shown:" + report.value("name", ""), {{"text", report["text"]}, {"at", report["at"]}});
    return answer(message, 204);
  }
  answer(message, 404);
}

// The action gets an id like any other, and its result is filed too, but the caller never learns
// the id. This suits a command that ends the program, such as the quit_app that Desktop's
// destructor queues, where the process's exit is awaited instead.
void PageControl::post(Json action) {
  std::lock_guard lock(mutex_);
  action["id"] = ++next_id_;
  pending_.push_back(std::move(action));
}

// Ties an action to its answer by id. As the first action, {"kind": "text", "selector": "h1"} gets
// id 1; the page reports {"kind": "result", "id": 1, "value": "Hi", "at": 812.5}, handle files
// that under "result:1", and the caller gets {"value": "Hi"}.
Json PageControl::run(Json action, std::chrono::milliseconds limit) {
  long id = 0;
  {
    std::lock_guard lock(mutex_);
    // Kept in a local because the action is moved into the queue, while the id is still needed for
    // the key to wait on.
    id = ++next_id_;
    action["id"] = id;
    pending_.push_back(std::move(action));
  }
  // Waits with the mutex released: handle needs it to give the action out, so holding it here
  // would keep the page from ever getting the action.
  auto result = reports_.wait("result:" + std::to_string(id), limit);
  // A null result has no fields, and erasing a key from it would throw.
  if (result.is_null()) return result;
  result.erase("kind");
  result.erase("id");
  result.erase("at");
  return result;
}

Json PageControl::invoke(const std::string& command, Json args, std::chrono::milliseconds limit) {
  auto result = run({{"kind", "invoke"}, {"cmd", command}, {"args", std::move(args)}}, limit);
  // Unwraps the bridge's answer from the page's. When the script's action threw, the {"thrown":
  // ...} object is returned instead, and a null from a run that timed out passes through, so a
  // caller should not count on "ok" being there.
  return result.contains("value") ? result["value"] : result;
}

Json PageControl::text(const std::string& selector) {
  // Null stands for a missing element, and also for a selector the browser rejects: then the page
  // answers with "thrown" and the default is used.
  return run({{"kind", "text"}, {"selector", selector}}).value("value", Json());
}

Json PageControl::wait_shown(const std::string& name, const std::function<bool(const Json&)>& accept,
                             std::chrono::milliseconds limit) {
  // The names are the keys of WATCHED in the script; another name gets no reports and waits out
  // the limit. The script's first look reports all of them, with null text for an element that is
  // not there, so null means absent, whether or not it was shown before.
  return reports_.wait_for("shown:" + name, accept, limit);
}

Json PageControl::wait_call(const std::string& command, const std::function<bool(const Json&)>& accept,
                            std::chrono::milliseconds limit) {
  // For a call whose promise was rejected "reply" is null and "thrown" holds the error's text, so
  // accept should be ready for a null reply.
  return reports_.wait_for("call:" + command, accept, limit);
}

Json PageControl::wait_event(const std::string& name, const std::function<bool(const Json&)>& accept,
                             std::chrono::milliseconds limit) {
  return reports_.wait_for("event:" + name, accept, limit);
}

}  // namespace quillmarsh::test
