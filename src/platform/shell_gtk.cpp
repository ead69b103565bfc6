/*
 * Shows the application's page in a WebKit view inside one GTK window and carries command calls,
 * replies and events between page and core. The builder initialises GTK and has create() wire up
 * the scheme handler, bridge script and signals; run_event_loop() then loads the page, runs the
 * setup hook and enters the main loop. Page calls arrive as script messages, are checked for page
 * address and token, and go to the plugin handler or the invoke hook. Replies and events may come
 * from other threads, so they share one locked queue that the main loop drains in batches.
 */
#include "platform/shell_gtk.h"

#include "platform/asset_server.h"
#include "platform/bridge_script.h"
#include "platform/capability.h"
#include "platform/context.h"
#include "support/log.h"
#include "support/uuid.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmere_desktop_lib";
// create() uses this name for the signal detail, the handler registration and the injected script;
// the three must agree or no page message reaches on_script_message.
constexpr const char* kHandlerName = "quillmere";

std::string random_token() { return uuid::random_hex(32); }

#ifdef QUILLMERE_ALLOW_AUTOMATION
// The list sits in a property that page scripts can neither reassign nor redefine, and the
// listener works in the capture phase, so a handler further down the tree cannot stop the event
// before it is recorded.
constexpr const char* kViolationRecorder = R"JS((function () {
  const seen = [];
  Object.defineProperty(window, '__QUILLMERE_CSP_VIOLATIONS__', { value: seen, writable: false, configurable: false });
  document.addEventListener('securitypolicyviolation', function (e) {
    seen.push({ directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI,
                sample: e.sample, disposition: e.disposition });
  }, true);
})();)JS";
#endif

class GtkShell;

// Replies and events leave through one FIFO drained on the main loop, one
// JavaScript call per batch, so the page sees them in emission order.
struct OutQueue {
  std::mutex mutex;  // guards items and scheduled
  std::deque<json> items;
  // True from the moment a drain is queued until that drain takes the items, so at most one drain
  // source is pending.
  bool scheduled = false;
};

// The signal handlers, main-loop sources and responders hold a raw pointer to the shell, so it
// must outlive them. Widgets are for the main thread; other threads go through enqueue() or
// post_to_main().
class GtkShell : public Shell {
 public:
  GtkShell(const AppContext& ctx, ShellHooks hooks, bool automation)
      : ctx_(ctx), hooks_(std::move(hooks)), token_(random_token()), automation_(automation) {}
  ~GtkShell() override = default;

  std::expected<void, std::string> create();

  void emit(const std::string& event, const json& payload) override {
    json item = json::object();
    item["kind"] = "event";
    item["event"] = event;
    item["payload"] = payload;
    enqueue(std::move(item));
  }

  // GLib carries only a pointer, so the function is boxed on the heap. The destroy notify frees
  // the box after the run, and also when the source is removed without having run.
  void post_to_main(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(p);
          (*f)();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // False before create() has made the window and after on_destroy has cleared it.
  bool show_main_window() override {
    if (!window_) return false;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  }

  // Posted even when called on the main thread, so the caller returns before the window is torn
  // down.
  void exit(int code) override {
    post_to_main([this, code] { close_and_quit(code); });
  }

  bool open_url(const std::string& url) override {
    GError* err = nullptr;
    bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
    // GLib sets the error only on failure and leaves it to the caller to free; just the success
    // flag is passed on.
    if (err) g_error_free(err);
    return ok;
  }

  void open_dialog(const OpenDialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // Shown modal to the window and answered from its response signal: no
    // nested main loop, so replies and events keep flowing meanwhile.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // An extension "pdf" becomes the pattern "*.pdf", while "*" stays a bare "*" that also
        // matches names without a dot.
        std::string pattern = ext == "*" ? std::string(1, '*') : "*." + ext;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        // Extensions match whatever their case: "*.PDF" as well.
        std::string upper = pattern;
        // The ASCII conversion ignores the locale and leaves bytes outside a to z alone, so a
        // UTF-8 extension is not damaged.
        for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
      }
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    // The callback has to outlive this call. on_dialog_response owns it from here and frees it
    // together with the chooser.
    auto* pending = new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  std::pair<int, int> inner_size() override {
    if (!window_) return {0, 0};
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // GTK reports the size in logical pixels: 1280 by 800 at scale factor 2 gives 2560 by 1600.
    int scale = gtk_widget_get_scale_factor(window_);
    return {w * scale, h * scale};
  }

  int run_event_loop() override {
    // The page loads while the window is still hidden; the setup hook shows it.
    std::string url = std::string(kAppOrigin) + "/" + ctx_.main_window.url;
    // Needs the view, so create() must have run. Loading only starts here; its callbacks are
    // dispatched by the main loop.
    webkit_web_view_load_uri(view_, url.c_str());
    // GLib calls on_signal from the main loop and not in signal context, which is why it may use
    // GTK.
    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGINT, on_signal, this);
    // Page messages are dispatched by the loop entered below, so the hook does its work before
    // calls are served.
    if (hooks_.setup_hook) hooks_.setup_hook();
    gtk_main();
    return exit_code_;
  }

 private:
  // Callable from any thread. Only the call that finds no drain pending adds a source: three emits
  // before the loop turns produce one source and one script call with three items.
  void enqueue(json item) {
    bool schedule = false;
    {
      std::lock_guard l(out_.mutex);
      out_.items.push_back(std::move(item));
      if (!out_.scheduled) {
        out_.scheduled = true;
        schedule = true;
      }
    }
    // At the default priority, not the idle one: while the page animates on
    // a slow display, window events keep the loop busy and an idle source
    // could wait minutes, and every reply and event with it.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_cb, this, nullptr);
  }

  static gboolean drain_cb(gpointer p) {
    static_cast<GtkShell*>(p)->drain();
    return G_SOURCE_REMOVE;
  }

  // Takes the whole queue under the lock and builds the script outside it, so senders are not held
  // up. The flag must be cleared in the same locked section as the swap: an item pushed right
  // afterwards then schedules its own drain instead of waiting for one that has already passed.
  void drain() {
    std::deque<json> batch;
    {
      std::lock_guard l(out_.mutex);
      batch.swap(out_.items);
      out_.scheduled = false;
    }
    // Once the window is destroyed there is no page to tell, and the batch is dropped, replies
    // included.
    if (batch.empty() || !view_) return;
    json arr = json::array();
    for (auto& i : batch) arr.push_back(std::move(i));
    std::string js = bridge_delivery_call(dump_json(arr));
    // Runs in the page's default script world, where the injected bridge script runs too. Without
    // a callback, the script's result and errors go unnoticed here.
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Runs on whichever thread answers the responder and touches only the queue. The id is the
  // page's own number, sent back unchanged so that it can match the answer to its call.
  void reply(int64_t id, bool ok, json value) {
    json item = json::object();
    item["kind"] = "reply";
    item["id"] = id;
    item["ok"] = ok;
    item["value"] = std::move(value);
    enqueue(std::move(item));
  }

  bool page_is_ours() const {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri) return false;
    // The slash closes the host part; without it, an address whose host merely begins with ours
    // would pass.
    std::string prefix = std::string(kAppOrigin) + "/";
    return std::string_view(uri).substr(0, prefix.size()) == prefix;
  }

  // A call from the page: {token, id, call}, `call` the text of {cmd, args}.
  // Anything without our token and an id, and anything while the view shows a
  // page that is not ours, is dropped unanswered: only the script we inject
  // into our own top frame knows the token. A call with both is always
  // answered, one whose text cannot be read with the reason.
  void on_message(const std::string& text) {
    if (!page_is_ours()) {
      QM_WARN(kTarget, "Refused a command call from a page that is not ours");
      return;
    }
    auto msg = parse_call_json(text);
    const json* token = msg ? find_member(*msg, "token") : nullptr;
    const json* id = msg ? find_member(*msg, "id") : nullptr;
    // Text that did not parse leaves both pointers null and stops here, so msg can be dereferenced
    // further down.
    if (!token || !token->is_string() || token->get<std::string>() != token_ || !id || !id->is_number_integer()) {
      QM_WARN(kTarget, "Refused a command call without the bridge token");
      return;
    }
    int64_t call_id = id->get<int64_t>();
    Invocation inv;
    // Created as soon as the id is known. From here on a return that leaves the responder
    // unanswered still rejects the call, through the responder's destructor.
    inv.responder = std::make_unique<Responder>([this, call_id](bool ok, json v) { reply(call_id, ok, std::move(v)); });
    const json* call_text = find_member(*msg, "call");
    if (!call_text || !call_text->is_string()) {
      inv.responder->reject(json(invalid_call_text("no call text")));
      return;
    }
    // The inner text is read in a second step so that an error in it can be reported under the id
    // already taken from the envelope.
    auto call = read_call_json(call_text->get_ref<const std::string&>());
    const json* cmd = call ? find_member(*call, "cmd") : nullptr;
    if (!call || !cmd || !cmd->is_string()) {
      QM_WARN(kTarget, "Refused a command call that cannot be read: {}", call ? "no command name" : call.error());
      inv.responder->reject(json(invalid_call_text(call ? "no command name" : call.error())));
      return;
    }
    inv.cmd = cmd->get<std::string>();
    const json* args = find_member(*call, "args");
    // A call without arguments gets an empty object, because an absent value stands for a raw byte
    // payload.
    inv.args = args ? *args : json::object();
    if (handle_test_command(inv)) return;
    // Calls to the shell's own operations pass the window's capability first.
    if (handle_plugin_call(*this, inv, CallSource{ctx_.main_window.label, true})) return;
    // The handler may move the responder out to answer later, hence the null check before
    // rejecting.
    bool handled = hooks_.invoke_handler && hooks_.invoke_handler(inv);
    if (!handled && inv.responder) inv.responder->reject(json(command_not_found_text(inv.cmd)));
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    // The bridge sends its envelope as a string; other JavaScript values are dropped without an
    // answer.
    if (!jsc_value_is_string(v)) return;
    // The returned copy belongs to the caller and must go back through g_free; on_message works on
    // a std::string made from it.
    char* s = jsc_value_to_string(v);
    static_cast<GtkShell*>(p)->on_message(s ? s : "");
    g_free(s);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // A response decision is not a navigation decision and must leave before the cast. The other
    // two types, navigation and new window, share the class cast to.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    std::string prefix = std::string(kAppOrigin) + "/";
    bool ours = uri && std::string_view(uri).substr(0, prefix.size()) == prefix;
    if (!ours) {
      QM_WARN(kTarget, "Refused navigation to {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      // TRUE tells WebKit that the decision has been made here; FALSE below leaves it to the
      // default, which lets the load go on.
      return TRUE;
    }
    return FALSE;
  }

  // A new-window request for one of our own addresses gets past on_decide_policy and ends here:
  // returning null means that no second view is opened.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Any response other than accept passes on an empty optional, meaning cancelled. An accepted
  // choice always passes a list, though it may be empty if none of the files has a local path.
  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer p) {
    auto* done = static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(p);
    std::optional<std::vector<std::string>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      paths.emplace();
      GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
      for (GSList* l = files; l; l = l->next) {
        char* path = g_file_get_path(G_FILE(l->data));
        // The path is null for a file that exists only behind a remote URI; such a file is left
        // out.
        if (path) paths->push_back(path);
        g_free(path);
      }
      g_slist_free_full(files, g_object_unref);
    }
    (*done)(std::move(paths));
    delete done;
    g_object_unref(dialog);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
    static_cast<GtkShell*>(p)->serve(request);
  }

  // Each path through here finishes the request, with a response or an error, since WebKit
  // otherwise keeps the load waiting. An address under our scheme with another host, a missing
  // asset and an absent asset store all give the same not-found error.
  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string prefix = std::string(kAppOrigin) + "/";
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    if (!uri || std::string_view(uri).substr(0, prefix.size()) != prefix) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    std::optional<ServedAsset> asset =
        ctx_.assets ? serve_asset(*ctx_.assets, ctx_.content_security_policy, path) : std::nullopt;
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const std::string* body = &asset->body;
    // Copies the body: WebKit may read the stream after this function has returned and the asset
    // is gone.
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_content_type(resp, asset->mime.c_str());
    // The page's own requests see the type as a header as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    // The response takes ownership of the headers, so they are not freed below, unlike the three
    // objects whose own references are dropped there.
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Reached when the user or window manager closes the window. GTK then destroys it, which leads
  // to on_destroy.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    if (self->hooks_.on_window_event) self->hooks_.on_window_event(WindowEvent::CloseRequested);
    return FALSE;  // the close itself is never prevented
  }

  // Both ways of closing end here. The pointers are cleared before the hook runs, so a hook that
  // calls back into the shell, or a drain still queued, finds null and not a dead widget.
  static void on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (self->hooks_.on_window_event) self->hooks_.on_window_event(WindowEvent::Destroyed);
    gtk_main_quit();
  }

  static gboolean on_signal(gpointer p) {
    static_cast<GtkShell*>(p)->close_and_quit(0);
    return G_SOURCE_REMOVE;
  }

  // Closes on behalf of exit() or a signal. Destroying a widget emits no delete-event, so
  // CloseRequested is sent by hand; on_destroy then sends Destroyed and quits the loop. Only the
  // first call counts: when exit(3) is handled before a SIGTERM, the exit code stays 3.
  void close_and_quit(int code) {
    if (closing_.exchange(true)) return;
    exit_code_ = code;
    if (window_) {
      if (hooks_.on_window_event) hooks_.on_window_event(WindowEvent::CloseRequested);
      // Kept in a local because on_destroy clears window_ while the destroy call is still running.
      GtkWidget* w = window_;
      // From here on no delete-event can report CloseRequested a second time.
      g_signal_handlers_disconnect_by_func(w, reinterpret_cast<gpointer>(on_delete), this);
      gtk_widget_destroy(w);
    } else {
      gtk_main_quit();
    }
  }

#ifdef QUILLMERE_ALLOW_AUTOMATION
  // WebKitWebDriver's session drives the one window we have.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->ctx_.package.name.c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), p);
  }
  // Gives the driver the existing view instead of a new one, with its window shown first. WebKit
  // accepts only a view created as controlled by automation, which create() sees to.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer p) {
    auto* self = static_cast<GtkShell*>(p);
    if (self->window_) self->show_main_window();
    return self->view_;
  }

  // Under automation, "test_emit" {"count": N} emits "test:event" N times from a
  // worker thread (payloads 0..N-1) and then answers null: end-to-end tests
  // watch events reach page listeners, in order and before the reply.
  bool handle_test_command(Invocation& inv) {
    if (!automation_ || inv.cmd != "test_emit") return false;
    const json* count = inv.args ? find_member(*inv.args, "count") : nullptr;
    // A missing, negative or non-numeric count becomes 0, so the call gets its null answer without
    // any event.
    int n = count && count->is_number_unsigned() ? count->get<int>() : 0;
    // Taken out of the invocation, which ends when on_message returns while the thread is still
    // emitting.
    std::shared_ptr<Responder> responder = std::move(inv.responder);
    std::thread([this, n, responder] {
      for (int i = 0; i < n; ++i) emit("test:event", json(i));
      // Queued by the same thread after its events, so the FIFO keeps the answer behind them.
      responder->resolve(json(nullptr));
    }).detach();
    return true;
  }
#else
  bool handle_test_command(Invocation&) { return false; }
#endif

  AppContext ctx_;
  ShellHooks hooks_;
  // Made once per shell and built into the injected script; on_message compares it with the token
  // in each message.
  std::string token_;
  bool automation_ = false;
  // Set by create() and cleared in on_destroy together with view_.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  OutQueue out_;
  // Written only by close_and_quit, so it stays 0 when the user closes the window.
  int exit_code_ = 0;
  std::atomic<bool> closing_{false};
};

// GTK must be initialised first. The scheme, message handler and scripts are set up before the
// view that uses them, and nothing loads until run_event_loop().
std::expected<void, std::string> GtkShell::create() {
  const WindowConfig& wc = ctx_.main_window;
  std::string data_dir = std::string(g_get_user_data_dir()) + "/quillmere/webview";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/quillmere/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  // Secure keeps the scheme from counting as mixed content; CORS-enabled lets its addresses be the
  // target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
#ifdef QUILLMERE_ALLOW_AUTOMATION
  if (automation_) {
    // Has to come before the view is made, because the view's automation property is read back
    // from this context.
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string signal = std::string("script-message-received::") + kHandlerName;
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm, kHandlerName);
  std::string script = bridge_user_script(kHandlerName, token_);
  // Only our own pages, and only their top frame, get the bridge.
  std::string ours = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {ours.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  // The manager keeps its own reference to the script.
  webkit_user_script_unref(us);
#ifdef QUILLMERE_ALLOW_AUTOMATION
  if (automation_) {
    // Tests read every policy violation the page raised.
    WebKitUserScript* rec = webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, rec);
    webkit_user_script_unref(rec);
  }
#endif

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                       "is-controlled-by-automation",
                                       webkit_web_context_is_automation_allowed(web), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Stops scripts from opening windows without a user action; requests that do follow one still
  // meet on_decide_policy and on_create.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Colour channels from 0 to 255 become fractions from 0 to 1: 51 gives 0.2 and 255 gives 1.0.
  GdkRGBA bg{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0, wc.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, wc.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (!ctx_.icon.rgba.empty()) {
    // The pixbuf uses the pixels in place, so the icon must stay alive in ctx_. Rows are four
    // bytes per pixel without padding: a 32-pixel-wide icon has rows of 128 bytes.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(ctx_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ctx_.icon.width,
                                             ctx_.icon.height, ctx_.icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pb);
    g_object_unref(pb);
  }
  // The window takes over the view's floating reference, so destroying the window ends the view as
  // well.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // Marks only the view as shown; the window itself stays hidden until show_main_window().
  gtk_widget_show(GTK_WIDGET(view_));
  return {};
}

}  // namespace

void GtkShellBuilder::show_start_refusal(const std::string& title, const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Blocks in a loop of its own until the dialog is dismissed, which is why the call can return
  // only after that.
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The events still pending are run afterwards so that the dialog leaves the screen before the
  // caller goes on to exit.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

std::expected<std::unique_ptr<Shell>, std::string> GtkShellBuilder::build(const AppContext& context,
                                                                          ShellHooks hooks) {
  // The window's WM_CLASS is the application identifier, which the installed
  // .desktop file names as its StartupWMClass.
  g_set_prgname(context.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
  // Comes after initialisation, where GTK derives a class of its own from the program name with a
  // capital first letter; this puts back the exact identifier.
  gdk_set_program_class(context.identifier.c_str());
#ifdef QUILLMERE_ALLOW_AUTOMATION
  bool automation = automation_;
#else
  bool automation = false;
#endif
  // Built on the heap before create() registers its address with GTK and WebKit; handing on the
  // unique_ptr leaves that address unchanged.
  auto shell = std::make_unique<GtkShell>(context, std::move(hooks), automation);
  if (auto r = shell->create(); !r) return std::unexpected(r.error());
  return shell;
}

}  // namespace qm
