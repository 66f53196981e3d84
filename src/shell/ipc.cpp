/*
 * Takes JSON command messages from the page, decides whether the sender may call them and returns
 * one JSON text per message. bridge_script() puts the token in front of each message,
 * read_message() splits it off again, and handle_script_message() combines the result with the
 * window's address before passing the call to a plugin or to the program's hook. Handlers share a
 * ScriptReply, which may answer later and from another thread, because it moves the delivery to
 * the main thread.
 */
#include "shell/ipc.h"

#include "config/shell_origins.h"
#include "shell/application.h"
#include "shell/permissions.h"
#include "shell/plugin_registry.h"
#include "shell/window.h"
#include "util/log.h"

#include <boost/url/parse.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <stdexcept>

namespace quillmarsh::shell::ipc {

namespace {

// Counted in characters, two per random byte. read_message() relies on it to find the newline
// after the token, so both sides must use this constant.
constexpr std::size_t TOKEN_LENGTH = 64;

// Answers through the script-message reply on the main thread. The JSC
// context of the message is kept so the answer can be made in it later.
class ScriptReply final : public Responder {
 public:
  ScriptReply(std::shared_ptr<MainThread> main, JSCValue* message, WebKitScriptMessageReply* reply)
      : main_(std::move(main)),
        context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
        reply_(webkit_script_message_reply_ref(reply)) {}

  // When the last owner lets go without answering, the page still gets a failure instead of
  // waiting forever. This can happen on any thread, so the references are released on the main
  // one, through copied pointers because the object itself is gone by then.
  ~ScriptReply() override {
    if (!answered_.exchange(true)) send(failure_text("command was not answered"));
    auto* context = context_;
    auto* reply = reply_;
    auto release = [context, reply] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (main_->is_current()) release();
    else main_->post(release);
  }

  void resolve(Json value) override {
    // The atomic exchange lets only the first answer through, whichever thread it comes from. A
    // handler that resolves and then throws keeps its success, and the later reject() does
    // nothing.
    if (!answered_.exchange(true)) send(success_text(value));
  }
  void reject(std::string message) override {
    if (!answered_.exchange(true)) send(failure_text(message));
  }
  void resolve_json_text(std::string text) override {
    if (!answered_.exchange(true)) send(success_text_of_json(std::move(text)));
  }
  // A command this page may not call: the page stops asking instead of
  // taking it for a passing failure.
  void refuse(std::string message) {
    if (!answered_.exchange(true)) send(refusal_text(message));
  }

 private:
  // The closure takes its own references and never uses `this`, so a posted delivery still works
  // after the ScriptReply is destroyed.
  void send(std::string text) {
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto deliver = [context, reply, text = std::move(text)] {
      JSCValue* answer = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (main_->is_current()) deliver();
    else main_->post(std::move(deliver));
  }

  std::shared_ptr<MainThread> main_;
  JSCContext* context_;
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_ = false;
};

bool same_token(std::string_view a, std::string_view b) {
  // The sizes must match first, since the comparison reads a.size() bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string new_token() {
  std::array<unsigned char, TOKEN_LENGTH / 2> bytes;
  // Anything but 1 means that the buffer was not filled with random bytes, so no token is made
  // from it.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random bytes for the bridge token");
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    // High half first: the byte 0xa7 adds "a7", and 32 bytes give 64 digits.
    token += digits[byte >> 4];
    token += digits[byte & 0x0f];
  }
  return token;
}

// The token is pasted into a JavaScript string literal without escaping, so it must be plain
// hexadecimal as new_token() makes it. The script sends token, newline, message, which is the
// layout read_message() takes apart.
std::string bridge_script(std::string_view token) {
  // Everything the wrapper uses is taken at document start, before any page
  // script runs, and the token only ever meets primitive string operations,
  // so no page-replaced global or prototype method can observe it.
  return std::string(R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.quillmarsh;
  if (!handler) return;
  var send = handler.postMessage.bind(handler);
  var token = ")JS") +
         std::string(token) + R"JS(";
  Object.defineProperty(handler, "postMessage", {
    value: function postMessage(message) { return send(token + "\n" + message); },
    writable: false, configurable: false, enumerable: false
  });
  // The engine hands out a script wrapper for the handler and, once nothing
  // holds that wrapper, may collect it and make a fresh one on the next
  // lookup, which would send without the token. The global object holds this
  // one for the document's whole life.
  Object.defineProperty(window, "__quillmarshBridge", {
    value: handler, writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

bool is_app_origin(std::string_view uri) {
  // A page address may carry a fragment (a link to a section of a view).
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return false;
  const std::string origin = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
  return origin == config::SHELL_SCHEME_ORIGIN;
}

Message read_message(std::string_view raw, std::string_view expected_token) {
  Message message;
  std::string_view body = raw;
  const auto newline = raw.find('\n');
  // Only a newline at index 64 marks a token. A wrong token is still cut off and the command read,
  // with `trusted` left false, so the refusal can name the command; without such a newline the
  // whole text is the body.
  if (newline == TOKEN_LENGTH) {
    message.trusted = same_token(raw.substr(0, newline), expected_token);
    body = raw.substr(newline + 1);
  }
  // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object()
  // test below.
  auto document = Json::parse(body, nullptr, false);
  if (!document.is_object() || !document.contains("cmd") || !document["cmd"].is_string()) {
    message.error = "malformed command message";
    return message;
  }
  message.command = document["cmd"].get<std::string>();
  // Missing or null arguments leave the default empty object, so a handler always receives an
  // object.
  if (auto args = document.find("args"); args != document.end() && !args->is_null()) {
    if (!args->is_object()) {
      message.error = "the arguments of " + message.command + " are not an object";
      return message;
    }
    message.args = *args;
  }
  return message;
}

namespace {

// Error texts come from anywhere (file names, tools): bytes that are not
// UTF-8 are replaced rather than failing the reply.
std::string reply_text(const Json& reply) { return reply.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string success_text(const Json& value) { return reply_text({{"ok", true}, {"value", value}}); }

// The text is inserted unparsed, so it must be one complete JSON value or the whole reply becomes
// invalid.
std::string success_text_of_json(std::string value_text) {
  static constexpr std::string_view HEAD = R"({"ok":true,"value":)";
  std::string text;
  text.reserve(HEAD.size() + value_text.size() + 1);
  text += HEAD;
  text += value_text;
  value_text = std::string();  // the largest answers are held twice only while copied
  text += '}';
  return text;
}

std::string failure_text(std::string_view error) { return reply_text({{"ok", false}, {"error", std::string(error)}}); }

std::string refusal_text(std::string_view error) {
  return reply_text({{"ok", false}, {"error", std::string(error)}, {"refused", true}});
}

std::string not_found(std::string_view command) { return "command " + std::string(command) + " not found"; }

void handle_script_message(Application& app, const std::shared_ptr<ShellWindow>& window, JSCValue* value,
                           WebKitScriptMessageReply* reply) {
  // Created before any check, so that every early return below has something to answer through.
  auto responder = std::make_shared<ScriptReply>(app.main_thread(), value, reply);
  if (!jsc_value_is_string(value)) return responder->reject("malformed command message");
  gchar* raw = jsc_value_to_string(value);
  auto message = read_message(raw, app.bridge_token());
  g_free(raw);
  if (!message.error.empty()) return responder->reject(message.error);

  const bool local = message.trusted && is_app_origin(window->uri());
  const auto& command = message.command;
  if (command.starts_with("plugin:")) {
    // The permission check comes before the lookup, so a caller that is refused does not learn
    // whether the plugin command exists.
    auto verdict = permissions::check(app.context().config.capability, command, window->label_text(), local);
    if (verdict != permissions::Verdict::Allowed)
      return responder->refuse(permissions::refusal(verdict, command, window->label_text()));
    const PluginHandler* handler = app.plugins().find(command);
    if (!handler) return responder->reject(command + " is not supported");
    // This moves only the arguments out of the message; `command` is a reference into it and stays
    // valid for the error texts.
    PluginCall call{app, window, command, std::move(message.args), responder};
    try {
      (*handler)(call);
    } catch (const std::exception& error) {
      responder->reject(error.what());
    }
    return;
  }

  if (!local)
    return responder->refuse(command + " not allowed: only the main frame of the app's own page may call it");
  if (!app.hooks().on_command) return responder->reject(not_found(command));
  Invocation invocation{command, std::move(message.args), window->label_text(), responder};
  bool handled = false;
  try {
    handled = app.hooks().on_command(app, std::move(invocation));
  } catch (const std::exception& error) {
    util::log::get("quillmarsh_lib::shell::ipc")->error("[Shell] command {} failed: {}", command, error.what());
    return responder->reject(error.what());
  }
  // True from the hook means it has taken the command and may answer later. After false this reply
  // goes out, unless the hook has already answered.
  if (!handled) responder->reject(not_found(command));
}

}  // namespace quillmarsh::shell::ipc
