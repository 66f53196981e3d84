/*
 * Shows native GTK dialogs for the page and for the shell itself, and delivers the user's choice
 * later. Each opener builds its dialog, connects a response handler with a small heap-allocated
 * record, shows the dialog and returns without waiting. When the user responds, the handler passes
 * on the answer, deletes the record and releases the dialog, in that order. Options are read
 * leniently: a value of the wrong type counts as absent.
 */
#include "shell/plugins/dialog.h"

#include "shell/window.h"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>

namespace quillmarsh::shell::plugins {

namespace {

// Accepts options nested under "options" or placed directly among the arguments. The reference
// points into args, so it must not be kept after the call.
const Json& options_of(const Json& args) {
  auto options = args.find("options");
  return options != args.end() && options->is_object() ? *options : args;
}

// Unlike string_arg this does not throw: a missing or non-text value gives the fallback.
std::string text_option(const Json& options, const char* name, std::string fallback = {}) {
  auto found = options.find(name);
  return found != options.end() && found->is_string() ? found->get<std::string>() : fallback;
}

bool flag_option(const Json& options, const char* name) {
  auto found = options.find(name);
  return found != options.end() && found->is_boolean() && found->get<bool>();
}

// GTK's patterns are case-sensitive; a pattern per extension that accepts
// either case of each letter ("*.[pP][nN][gG]").
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // "mp3" becomes "*.[mM][pP]3". Glob characters are bracketed below to stand for themselves, so
    // "a*" gives "*.[aA][*]". The cast is needed because isalpha is undefined for negative char
    // values.
    if (std::isalpha(static_cast<unsigned char>(c)))
      pattern += std::string("[") + static_cast<char>(std::tolower(c)) + static_cast<char>(std::toupper(c)) + "]";
    else if (c == '*' || c == '?' || c == '[' || c == ']')
      pattern += std::string("[") + c + "]";
    else
      pattern += c;
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileDialogFilter>& filters) {
  for (const auto& entry : filters) {
    // The filter starts with a floating reference that the chooser takes over, so it is not
    // released here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.name.c_str());
    // A lone "*" must bypass the conversion, which would turn it into "*.[*]" and match just names
    // ending in ".*".
    for (const auto& extension : entry.extensions)
      gtk_file_filter_add_pattern(filter, extension == "*" ? "*" : any_case_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::vector<FileDialogFilter> filters_of(const Json& options) {
  std::vector<FileDialogFilter> filters;
  auto listed = options.find("filters");
  if (listed == options.end() || !listed->is_array()) return filters;
  for (const auto& entry : *listed) {
    // Malformed entries are skipped rather than rejecting the call, and so are extensions that are
    // not texts.
    if (!entry.is_object()) continue;
    FileDialogFilter filter{text_option(entry, "name", "Files"), {}};
    if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array())
      for (const auto& extension : *extensions)
        if (extension.is_string()) filter.extensions.push_back(extension.get<std::string>());
    filters.push_back(std::move(filter));
  }
  return filters;
}

// An existing directory is opened as it is. Otherwise the parent is opened if it exists; then
// saving proposes the file name, while opening selects the file if it is there. For "/tmp/a.txt" a
// save dialog starts in /tmp with "a.txt" filled in, even if no such file exists yet.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  // Passing this picks the non-throwing overloads, so an unreadable path just counts as not found.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  const std::filesystem::path file(path);
  if (file.has_parent_path() && std::filesystem::is_directory(file.parent_path(), error))
    gtk_file_chooser_set_current_folder(chooser, file.parent_path().c_str());
  if (saving && file.has_filename()) gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
  else if (std::filesystem::exists(file, error)) gtk_file_chooser_set_filename(chooser, path.c_str());
}

// State of one open dialog, allocated when it is built and deleted by its response handler. It
// shares the responder because the PluginCall may be gone by the time the user answers.
struct Pending {
  std::shared_ptr<Responder> responder;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, int response, Pending* pending) {
  // Stays null when the user cancels or closes the dialog.
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (pending->multiple) {
      // With multiple selection the answer is an array even for one file, so the page gets one
      // shape.
      answer = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      // The list owns its names; the JSON copies them before the list is freed.
      for (GSList* name = names; name; name = name->next) answer.push_back(static_cast<const char*>(name->data));
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  pending->responder->resolve(std::move(answer));
  delete pending;
  // Drops the reference gtk_file_chooser_native_new gave; a native dialog is a plain object, not a
  // widget to destroy.
  g_object_unref(dialog);
}

void choose(PluginCall& call, bool saving) {
  const auto& options = options_of(call.args);
  // Folder and multiple selection apply to opening alone and are ignored when saving.
  const bool directory = !saving && flag_option(options, "directory");
  const bool multiple = !saving && flag_option(options, "multiple");
  const auto action = saving ? GTK_FILE_CHOOSER_ACTION_SAVE
                             : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const auto title = text_option(options, "title", saving ? "Save File" : directory ? "Select Folder" : "Open File");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), call.caller->gtk_window(), action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // Lets GTK ask before an existing file is chosen for saving; the page gets no separate notice of
  // it.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, saving);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  add_filters(chooser, filters_of(options));
  set_default_path(chooser, text_option(options, "defaultPath"), saving);
  // A C callback cannot own a smart pointer, so ownership passes as a raw pointer to
  // on_chooser_response.
  auto* pending = new Pending{call.responder, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(&on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

enum class Question { Message, Ask, Confirm };

// True for the accepting button; Cancel, Escape and closing the window all answer false.
void on_message_response(GtkDialog* dialog, int response, Pending* pending) {
  pending->responder->resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A plain message carries no decision, so whatever closed it is answered with null.
void on_plain_message_response(GtkDialog* dialog, int, Pending* pending) {
  pending->responder->resolve(nullptr);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void ask(PluginCall& call, Question question) {
  const auto& options = options_of(call.args);
  // The text beside the options wins over one inside them; with neither, the dialog shows an empty
  // message.
  auto message = text_option(call.args, "message", text_option(options, "message"));
  const auto kind = text_option(options, "kind", "info");
  // The kind decides first, then the question: "error" shows the error icon even for a
  // confirmation, while the default "info" gives the question icon for Ask and Confirm.
  const auto type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR
                    : question == Question::Message ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
  // The text goes in as an argument of "%s", since GTK treats this parameter as a printf format
  // and a "%" in the message would be misread. No stock buttons are used because labels can be set
  // by the caller.
  GtkWidget* dialog = gtk_message_dialog_new(call.caller->gtk_window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", message.c_str());
  const auto title = text_option(options, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (question == Question::Message) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(options, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(&on_plain_message_response), new Pending{call.responder});
  } else {
    // Ask and Confirm differ in default labels, No/Yes against Cancel/OK; the response ids are the
    // same, so one handler serves both.
    const bool yes_no = question == Question::Ask;
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(options, "cancelLabel", yes_no ? "No" : "Cancel").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text_option(options, "okLabel", yes_no ? "Yes" : "OK").c_str(),
                          GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(&on_message_response), new Pending{call.responder});
  }
  // Enter then activates the accepting button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_show(dialog);
}

struct PendingPick {
  std::function<void(std::optional<PickedFile>)> done;
};

// Tells three outcomes apart: nullopt when cancelled, a PickedFile with a path for a local file,
// and one whose path is left unset when the chosen location has none.
void on_pick_response(GtkNativeDialog* dialog, int response, PendingPick* pending) {
  std::optional<PickedFile> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    picked.emplace();
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      // A location of another scheme (a network share the desktop mounted
      // itself, say) has no local path.
      if (gchar* path = g_file_get_path(file)) {
        picked->path = std::filesystem::path(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  // The callback runs while its record is still alive; the delete that follows destroys the
  // callback and what it captured.
  pending->done(std::move(picked));
  delete pending;
  g_object_unref(dialog);
}

}  // namespace

void open_one_file(GtkWindow* parent, const std::vector<FileDialogFilter>& filters,
                   std::function<void(std::optional<PickedFile>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // Modality needs a window to block, so without a parent the dialog is independent.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  add_filters(chooser, filters);
  g_signal_connect(dialog, "response", G_CALLBACK(&on_pick_response), new PendingPick{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Uses add and not add_sync, because the answer is not known when the handler returns; the
// response handlers resolve the call.
void register_dialog(PluginRegistry& registry) {
  registry.add("plugin:dialog|open", [](PluginCall& call) { choose(call, false); });
  registry.add("plugin:dialog|save", [](PluginCall& call) { choose(call, true); });
  registry.add("plugin:dialog|message", [](PluginCall& call) { ask(call, Question::Message); });
  registry.add("plugin:dialog|ask", [](PluginCall& call) { ask(call, Question::Ask); });
  registry.add("plugin:dialog|confirm", [](PluginCall& call) { ask(call, Question::Confirm); });
}

}  // namespace quillmarsh::shell::plugins
