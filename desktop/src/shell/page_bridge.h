// The page's way to the command table: `window.ostrelDesktop` in the top
// frame, a message handler in an isolated script world, answers and channel
// messages back to the page as data.
//
// Page side (main world, top frame only, before the page's own scripts):
//   window.__OSTREL_DESKTOP__ = true
//   ostrelDesktop.invoke(name, args) -> Promise (result JSON, or rejected
//     with the error text as a plain string)
//   new ostrelDesktop.Channel(): set onmessage; pass it as an argument value
// The page's calls cross into the isolated world as DOM events on its own
// document, which scripts of other origins and frames cannot dispatch, and
// reach the native handler only from there. Every call is checked against the
// page committed in the window, never against anything the page sends.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "lib/commands.h"

namespace ostrel::lib::gtk {

class PageLink;

class PageBridge {
 public:
  // Main thread. Installs the scripts and the handler on `manager`.
  PageBridge(WebKitUserContentManager* manager, const CommandTable& table);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Main thread. The view that shows the pages; answers go to it.
  void attach(WebKitWebView* view);
  // Main thread, when a new page has committed in the view: calls are from
  // now on checked against `url`, and answers and channels of the earlier
  // page are dropped.
  void page_committed(const std::string& url);

 private:
  static void message_cb(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                         gpointer self);
  void on_message(const std::string& text);

  WebKitUserContentManager* manager_;  // owned by the view
  const CommandTable& table_;
  std::shared_ptr<PageLink> link_;
  std::string committed_url_;  // main thread only
  gulong handler_id_ = 0;
};

}  // namespace ostrel::lib::gtk
