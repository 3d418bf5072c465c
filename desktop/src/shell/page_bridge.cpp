// Scripts of the page bridge, the native message handler and the hand-off of
// answers and channel messages to the main thread.
#include "shell/page_bridge.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "base/utf8.h"
#include "lib/app_config.h"
#include "lib/permissions.h"

namespace ostrel::lib::gtk {
namespace {

using base::json::Value;

// The isolated script world, by name: the UI process only ever names it; the
// web process makes it when the first script or handler of that name arrives.
constexpr const char* kWorld = "ostrel-desktop";
constexpr const char* kHandler = "ostrelDesktop";

// Main world, top frame. The functions that settle calls and deliver channel
// messages take JSON text as an argument, so that nothing the app answers is
// ever read as script, and key order survives.
constexpr const char* kPageScript = R"js(
window.__OSTREL_DESKTOP__ = true;
(() => {
  // Tells this document's calls and channels from those of an earlier page
  // whose answers might still be on their way.
  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join("-");
  const pending = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  class Channel {
    constructor() {
      const id = nextChannel++;
      Object.defineProperty(this, "id", { value: id });
      this.onmessage = null;
      channels.set(id, this);
    }
    toJSON() { return { "$ostrelChannel": this.id }; }
  }
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = nextCall++;
    let text;
    try {
      // The arguments travel as text of their own, so that the call itself
      // always reads and gets its answer even when they do not.
      const argsText = JSON.stringify(args === undefined ? {} : args);
      text = JSON.stringify({ id, page, name: String(name), args: argsText === undefined ? "{}" : argsText });
    } catch (e) {
      reject(String(e));
      return;
    }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("ostrel-desktop-invoke", { detail: text }));
  });
  const settle = (id, from, ok, text) => {
    if (from !== page) return;
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(JSON.parse(text)); else call.reject(text);
  };
  const deliver = (id, from, text) => {
    if (from !== page) return;
    const channel = channels.get(id);
    if (channel && typeof channel.onmessage === "function") channel.onmessage(JSON.parse(text));
  };
  const fixed = (value) => ({ value, enumerable: false, writable: false, configurable: false });
  Object.defineProperty(window, "ostrelDesktop", fixed(Object.freeze({ invoke, Channel })));
  Object.defineProperty(window, "__ostrelDesktopSettle", fixed(settle));
  Object.defineProperty(window, "__ostrelDesktopDeliver", fixed(deliver));
})();
)js";

// Isolated world, top frame: the only script that can reach the handler.
constexpr const char* kRelayScript = R"js(
document.addEventListener("ostrel-desktop-invoke", (event) => {
  if (typeof event.detail === "string") {
    window.webkit.messageHandlers.ostrelDesktop.postMessage(event.detail);
  }
});
)js";

constexpr const char* kSettleCall = "window.__ostrelDesktopSettle(id, page, ok, text);";
constexpr const char* kDeliverCall = "window.__ostrelDesktopDeliver(id, page, text);";

}  // namespace

// The bytes of one channel's messages that the page has not taken in yet:
// counted from send until the page's function has run with them.
class Backlog {
 public:
  void add(size_t n) {
    std::lock_guard lock(mu_);
    bytes_ += n;
  }
  void release(size_t n) {
    std::function<void()> ready;
    {
      std::lock_guard lock(mu_);
      bytes_ -= n;
      if (ready_ && bytes_ <= limit_) ready = std::exchange(ready_, nullptr);
    }
    if (ready) ready();
  }
  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  void when_at_most(size_t limit, std::function<void()> ready) {
    {
      std::lock_guard lock(mu_);
      if (bytes_ > limit) {
        limit_ = limit;
        ready_ = std::move(ready);
        return;
      }
    }
    ready();
  }

 private:
  mutable std::mutex mu_;
  size_t bytes_ = 0;              // guarded by mu_
  size_t limit_ = 0;              // guarded by mu_
  std::function<void()> ready_;   // guarded by mu_
};

// A message's share of its channel's backlog, given back when it goes.
class Share {
 public:
  Share() = default;
  Share(std::shared_ptr<Backlog> backlog, size_t n) : backlog_(std::move(backlog)), n_(n) {
    backlog_->add(n_);
  }
  Share(Share&& other) noexcept : backlog_(std::move(other.backlog_)), n_(other.n_) {}
  Share& operator=(Share&&) = delete;
  ~Share() {
    if (backlog_) backlog_->release(n_);
  }

 private:
  std::shared_ptr<Backlog> backlog_;
  size_t n_ = 0;
};

// What answers and channels hold of the window: the page generation they
// belong to and the way to the main thread. Any thread.
class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  uint64_t generation() const { return generation_.load(); }

  // Main thread.
  void set_view(WebKitWebView* view) { view_ = view; }
  uint64_t next_page() { return ++generation_; }

  // `page` is the calling document's own mark, handed back with the answer.
  void settle(uint64_t generation, const std::string& page, uint64_t call_id,
              const CommandResult& result) {
    std::string text;
    if (result) {
      base::json::write_value(text, *result);
    } else {
      text = base::utf8_sanitize(result.error());
    }
    post(generation, kSettleCall, page, call_id, result.has_value(), std::move(text));
  }

  bool deliver(uint64_t generation, const std::string& page, uint64_t channel_id,
               const Value& message, const std::shared_ptr<Backlog>& backlog) {
    if (generation != generation_.load()) return false;
    std::string text;
    base::json::write_value(text, message);
    Share share(backlog, text.size());
    post(generation, kDeliverCall, page, channel_id, std::nullopt, std::move(text), std::move(share));
    return true;
  }

 private:
  struct Call {
    std::shared_ptr<PageLink> link;
    uint64_t generation;
    const char* body;
    std::string page;
    uint64_t id;
    std::optional<bool> ok;
    std::string text;
    Share share;
  };

  // Runs the call on the main thread (at once when already there), and only
  // while the page it belongs to is still the committed one.
  void post(uint64_t generation, const char* body, const std::string& page, uint64_t id,
            std::optional<bool> ok, std::string text, Share share = {}) {
    auto* call = new Call{shared_from_this(), generation, body, page, id, ok, std::move(text), std::move(share)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->link->run(*c);
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
  }

  void run(Call& c) {
    if (!view_ || c.generation != generation_.load()) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // Call ids and channel ids are small counters of the page: exact as doubles.
    g_variant_dict_insert_value(&args, "id", g_variant_new_double(static_cast<double>(c.id)));
    g_variant_dict_insert_value(&args, "page", g_variant_new_string(c.page.c_str()));
    // WebKit takes no booleans as arguments: 1 resolves, 0 rejects.
    if (c.ok) g_variant_dict_insert_value(&args, "ok", g_variant_new_int32(*c.ok ? 1 : 0));
    g_variant_dict_insert_value(&args, "text", g_variant_new_string(c.text.c_str()));
    // WebKit reads the arguments without taking the floating reference, so
    // left floating the dictionary, answer text and all, would never be freed.
    GVariant* values = g_variant_ref_sink(g_variant_dict_end(&args));
    // The share is given back once the page's function has run.
    webkit_web_view_call_async_javascript_function(view_, c.body, -1, values, nullptr, nullptr, nullptr,
                                                   ran_cb, new Share(std::move(c.share)));
    g_variant_unref(values);
  }

  static void ran_cb(GObject* view, GAsyncResult* result, gpointer share) {
    g_autoptr(GError) error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    delete static_cast<Share*>(share);
  }

  std::atomic<uint64_t> generation_ = 0;
  WebKitWebView* view_ = nullptr;  // main thread only
};

namespace {

// A channel of one page; sending fails once another page has committed.
class PageChannel : public Channel {
 public:
  PageChannel(std::shared_ptr<PageLink> link, uint64_t generation, std::string page, uint64_t id)
      : link_(std::move(link)), generation_(generation), page_(std::move(page)), id_(id) {}
  bool send(const Value& message) override {
    return link_->deliver(generation_, page_, id_, message, backlog_);
  }
  size_t waiting() const override { return backlog_->bytes(); }
  void when_waiting_at_most(size_t limit, std::function<void()> ready) override {
    backlog_->when_at_most(limit, std::move(ready));
  }

 private:
  const std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();
  const std::shared_ptr<PageLink> link_;
  const uint64_t generation_;
  const std::string page_;
  const uint64_t id_;
};

}  // namespace

PageBridge::PageBridge(WebKitUserContentManager* manager, const CommandTable& table)
    : manager_(manager),
      table_(table),
      link_(std::make_shared<PageLink>()) {
  g_autoptr(WebKitUserScript) page = webkit_user_script_new(
      kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  g_autoptr(WebKitUserScript) relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_, page);
  webkit_user_content_manager_add_script(manager_, relay);
  handler_id_ = g_signal_connect(manager_, "script-message-received::ostrelDesktop",
                                 G_CALLBACK(message_cb), this);
  webkit_user_content_manager_register_script_message_handler_in_world(manager_, kHandler, kWorld);
}

PageBridge::~PageBridge() {
  link_->set_view(nullptr);
  g_signal_handler_disconnect(manager_, handler_id_);
}

void PageBridge::attach(WebKitWebView* view) { link_->set_view(view); }

void PageBridge::page_committed(const std::string& url) {
  committed_url_ = url;
  link_->next_page();
}

void PageBridge::message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  static_cast<PageBridge*>(self)->on_message(text ? text : "");
}

void PageBridge::on_message(const std::string& text) {
  // Only the bridge script writes these; anything else has nobody to answer.
  auto message = base::json::parse(text, base::json::Extent::kWholeText);
  if (!message || !message->is_object()) return;
  auto id = message->find("id");
  auto page = message->find("page");
  auto name = message->find("name");
  if (id == message->end() || !id->is_number_unsigned() || page == message->end() ||
      !page->is_string() || !base::utf8_valid(page->get_ref<const std::string&>()) ||
      name == message->end() || !name->is_string()) {
    return;
  }
  uint64_t call_id = id->get<uint64_t>();
  std::string mark = page->get<std::string>();
  uint64_t generation = link_->generation();
  std::shared_ptr<PageLink> link = link_;
  std::string command = name->get<std::string>();
  auto args_text = message->find("args");
  auto args = args_text != message->end() && args_text->is_string()
                  ? decode_call_args(command, args_text->get_ref<const std::string&>())
                  : Value::object();
  if (!args) {
    // A page that may not call it learns no more than that.
    auto refused = check_permission(kMainWindowLabel, committed_url_, command);
    link->settle(generation, mark, call_id, std::unexpected(refused.value_or(args.error())));
    return;
  }
  Invocation call{
      .name = std::move(command),
      .args = std::move(*args),
      .page_url = committed_url_,
      .window_label = std::string(kMainWindowLabel),
      .channels = [link, generation, mark](uint64_t channel_id) -> ChannelPtr {
        return std::make_shared<PageChannel>(link, generation, mark, channel_id);
      },
  };
  table_.invoke(std::move(call), [link, generation, mark, call_id](CommandResult result) {
    link->settle(generation, mark, call_id, result);
  });
}

}  // namespace ostrel::lib::gtk
