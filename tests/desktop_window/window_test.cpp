// The desktop app's real window under a private Xvfb, showing pages from a
// local server on the development origin (http://localhost:3000).
//
// The system's default handler for web links is replaced through the XDG
// MIME associations that GIO reads: a mimeapps.list in the app's
// XDG_CONFIG_HOME names a .desktop file whose program only records its
// arguments. No browser starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "tests/desktop_support/running_app.h"
#include "tests/desktop_window/page_server.h"
#include "tests/desktop_window/x_window.h"
#include "tests/support/local_server.h"
#include "tests/support/support.h"

namespace desktop_window {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testsupport::poll_until;

// The sanitized app unwinds every allocation in full and needs some six
// seconds of processor time (its own, its web and network processes') before
// its page first reports, and the flood takes longer still: on a small
// machine busy with other tests that is well over half a minute. Waits are
// cut short once the app has ended.
constexpr auto kPatience = std::chrono::seconds(120);

const std::string kReport = R"js(
function report(k, v) {
  return fetch('/report', { method: 'POST', body: JSON.stringify({ k, v }) });
}
)js";

std::map<std::string, std::string> pages() {
  std::map<std::string, std::string> p;
  p["/app"] = "<!doctype html><title>app</title><script>" + kReport + R"js(
report('flag', {
  flag: window.__OSTREL_DESKTOP__,
  invoke: typeof window.ostrelDesktop?.invoke,
  channel: typeof window.ostrelDesktop?.Channel,
  handler: typeof window.webkit?.messageHandlers?.ostrelDesktop,
});
const call = (k, name, args) => ostrelDesktop.invoke(name, args).then(
  (r) => report(k, { ok: r }), (e) => report(k, { err: e, type: typeof e }));
call('status', 'local_status');
call('missing', 'local_check_folder', {});
call('id', 'local_socket_send', { id: 4294967296, data: 'x' });
call('case', 'Local_Status');
if (location.hostname === 'localhost') {
  const frame = document.createElement('iframe');
  frame.src = 'http://localhost:3001/frame';
  document.documentElement.appendChild(frame);
}
setInterval(() => report('beat', 1), 200);
)js" + "</script>";

  // Same host as the site (so the window lets it load), another origin.
  p["/frame"] = R"html(<!doctype html><script>
let parentBridge;
try { parentBridge = typeof parent.ostrelDesktop; } catch (e) { parentBridge = 'blocked'; }
let dispatch;
try {
  parent.document.dispatchEvent(new CustomEvent('ostrel-desktop-invoke',
    { detail: '{"id":99,"name":"local_status","args":{}}' }));
  dispatch = 'sent';
} catch (e) { dispatch = 'blocked'; }
fetch('http://localhost:3000/report', { method: 'POST', mode: 'no-cors', body: JSON.stringify({
  k: 'frame',
  v: { bridge: typeof window.ostrelDesktop, flag: typeof window.__OSTREL_DESKTOP__,
       handler: typeof window.webkit?.messageHandlers?.ostrelDesktop, parentBridge, dispatch } }) });
</script>)html";

  p["/nav"] = "<!doctype html><script>" + kReport + R"js(
report('nav-ready', location.href).then(() => {
  location.href = 'x-ostrel-test:run?arg=1';
  location.href = 'http://127.0.0.1:3000/elsewhere?x=1&y=a%20b';
  setTimeout(() => report('nav-still', location.href), 300);
});
)js" + "</script>";

  p["/bridge"] = "<!doctype html><script>" + kReport + R"js(
(async () => {
  const status = await ostrelDesktop.invoke('local_status');
  await report('result', JSON.stringify(status));
  const channel = new ostrelDesktop.Channel();
  const got = [];
  channel.onmessage = (m) => got.push(m);
  const id = await ostrelDesktop.invoke('local_socket_open',
    { kind: 'events', workspaceId: 'w', projectId: 'p', onEvent: channel });
  await report('channel', JSON.stringify({ id, got }));
  let err;
  try { await ostrelDesktop.invoke('connect_claude_debug'); } catch (e) { err = e; }
  await report('error', { err, type: typeof err });
  await report('loads', await ostrelDesktop.invoke('local_list_sessions'));
  location.href = '/bridge2';
})();
)js" + "</script>";

  p["/bridge2"] = "<!doctype html><script>" + kReport + R"js(
(async () => {
  await report('stale-send', await ostrelDesktop.invoke('local_socket_send', { id: 7, data: 'x' }));
  await report('loads-after', await ostrelDesktop.invoke('local_list_sessions'));
})();
)js" + "</script>";
  // Same-site URLs as the engine writes them, one after the other: each
  // page calls a command and moves on to the next.
  const std::string stay = "<!doctype html><script>" + kReport + R"js(
const urls = ['/stay?filter[status]=open', '/stay?x=a|b', '/stay?q=100%', '/a^b', '/stay?x={1}', '/a|b[1]'];
(async () => {
  const n = Number(sessionStorage.getItem('n') ?? -1);
  sessionStorage.setItem('n', n + 1);
  let status;
  try { status = typeof (await ostrelDesktop.invoke('local_status')).deviceId; } catch (e) { status = e; }
  await report('stay' + n, { href: location.href, status });
  if (n + 1 < urls.length) location.href = urls[n + 1];
})();
)js" + "</script>";
  p["/stay"] = stay;
  p["/a%5Eb"] = stay;  // WebKit encodes "^" in paths
  p["/a|b[1]"] = stay;

  // A frame from another host, beside calls whose arguments nest past the
  // reader's limit and just within it.
  p["/framed"] = "<!doctype html><title>framed</title><script>" + kReport + R"js(
const call = (k, name, args) => ostrelDesktop.invoke(name, args).then(
  (r) => report(k, { ok: r }), (e) => report(k, { err: e }));
const nest = (n) => { let v = 'x'; for (let i = 0; i < n; i++) v = [v]; return v; };
call('deep-513', 'local_check_folder', { path: nest(512) });
call('deep-512', 'local_check_folder', { path: nest(511) });
const frame = document.createElement('iframe');
frame.src = 'http://127.0.0.1:3001/frame';
frame.onload = () => report('framed-still', location.href);
document.documentElement.appendChild(frame);
)js" + "</script>";

  // 200 MiB through a channel, once the test has taken its first measure.
  p["/flood"] = "<!doctype html><script>" + kReport + R"js(
(async () => {
  await ostrelDesktop.invoke('local_status');
  await report('flood-ready', 1);
  while (!(await fetch('/flood-go')).ok) await new Promise((r) => setTimeout(r, 100));
  let bytes = 0;
  const channel = new ostrelDesktop.Channel();
  const done = new Promise((resolve) => {
    channel.onmessage = (m) => { if (m.type === 'message') bytes += m.data.length; else resolve(); };
  });
  await ostrelDesktop.invoke('local_socket_open',
    { kind: 'flood', workspaceId: '200', projectId: 'p', onEvent: channel });
  await done;
  await report('flood-done', bytes);
})();
)js" + "</script>";

  // The real bodies: status, the agent's listing, a folder check, and two
  // picks (the test dismisses the first and leaves the second open).
  p["/local"] = "<!doctype html><script>" + kReport + R"js(
const call = async (name, args) => {
  try { return { ok: await ostrelDesktop.invoke(name, args) }; } catch (e) { return { err: e }; }
};
(async () => {
  const repo = new URLSearchParams(location.search).get('repo');
  await report('local-status', JSON.stringify(await call('local_status')));
  const list = await call('local_list_sessions');
  await report('local-list', { array: Array.isArray(list.ok), answer: list });
  // An events socket relayed to the agent: "open", then the stream's state event.
  const events = [];
  const channel = new ostrelDesktop.Channel();
  const two = new Promise(resolve => {
    channel.onmessage = m => { events.push(m); if (events.length === 2) resolve(); };
  });
  const opened = await call('local_socket_open',
    { kind: 'events', workspaceId: 'w1', projectId: 'p1', onEvent: channel });
  if (opened.ok !== undefined) await Promise.race([two, new Promise(r => setTimeout(r, 20000))]);
  const closed = await call('local_socket_close', { id: opened.ok ?? 0 });
  await report('local-events', { opened, events, closed });
  await report('local-check', await call('local_check_folder', { path: repo }));
  await report('local-check-missing', await call('local_check_folder', { path: repo + '/missing' }));
  await report('local-pick', await call('local_pick_folder'));
  await report('local-pick-accepted', await call('local_pick_folder'));
  await report('local-check-picked', await call('local_check_folder', { path: repo }));
  await report('local-pick-again', 1);
  await report('local-pick-again-answer', await call('local_pick_folder'));
})();
)js" + "</script>";
  return p;
}

// `text` as a URL query value.
std::string query_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

using desktop_support::RunningApp;

class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The app's web view helpers outlive it by a moment; as their subreaper
    // this process can wait for them instead of leaving them to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = new testsupport::TempDir();
    server_ = new PageServer(pages(), {3000, 3001});
    xvfb_ = new desktop_support::Xvfb();
    write_recording_browser();
  }

  static void TearDownTestSuite() {
    delete xvfb_;
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    server_->clear();
    fs::remove(opened_);
  }

  static void write_recording_browser() {
    fs::path d = dir_->path();
    opened_ = d / "opened.txt";
    fs::path browser = d / "browser.sh";
    // Records how many arguments it got, then each one on a line.
    testsupport::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + opened_.string() + "'\n");
    fs::permissions(browser, fs::perms::owner_all);
    std::string schemes;
    std::string defaults = "[Default Applications]\n";
    for (std::string s : {"http", "https", "mailto", "tel", "x-ostrel-test"}) {
      schemes += "x-scheme-handler/" + s + ";";
      defaults += "x-scheme-handler/" + s + "=ostrel-test-browser.desktop\n";
    }
    testsupport::write_file(d / "data/applications/ostrel-test-browser.desktop",
                            "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" +
                                browser.string() + " %u\nMimeType=" + schemes + "\nNoDisplay=true\n");
    testsupport::write_file(d / "config/mimeapps.list", defaults);
    fs::create_directories(d / "home");
    fs::create_directories(d / "cache");
    fs::create_directories(d / "run");
    fs::permissions(d / "run", fs::perms::owner_all);
  }

  // The app's environment: our private display, folders and link handler,
  // and nothing else from ours (no proxy, no session bus).
  static std::vector<std::string> app_env(const std::string& site) {
    return desktop_support::app_env(dir_->path(), xvfb_->display(), site);
  }

  static std::unique_ptr<RunningApp> start(const std::string& binary, const std::string& site) {
    return std::make_unique<RunningApp>(std::vector<std::string>{binary}, app_env(site));
  }

  static Value report(const std::string& key, RunningApp& app) {
    std::optional<std::string> r;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!(r = server_->wait_report(key, std::chrono::seconds(1))) && app.running() &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_TRUE(r) << "no report " << key << " (the app " << (app.running() ? "runs" : "has ended")
                   << "); app said:\n" << app.err();
    if (!r) return Value();
    return Value::parse(*r);
  }

  static std::string opened() { return testsupport::read_file(opened_); }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline PageServer* server_ = nullptr;
  static inline desktop_support::Xvfb* xvfb_ = nullptr;
  static inline fs::path opened_;
};

TEST_F(DesktopWindow, DevelopmentOriginPageCallsCommands) {
  auto app = start(DESKTOP_BINARY, " http://localhost:3000/app// ");
  EXPECT_EQ(report("flag", *app),
            Value::parse(R"({"flag":true,"invoke":"function","channel":"function","handler":"undefined"})"));
  // Permitted: the real body answers.
  EXPECT_TRUE(report("status", *app)["ok"].contains("deviceId"));
  EXPECT_EQ(report("missing", *app)["err"],
            "invalid args `path` for command `local_check_folder`: "
            "command local_check_folder missing required key path");
  EXPECT_EQ(report("id", *app)["err"],
            "invalid args `id` for command `local_socket_send`: "
            "expected an integer from 0 to 4294967295, got the number 4294967296");
  EXPECT_EQ(report("case", *app)["err"], "Command Local_Status not allowed by ACL");
  // The frame of another origin gets no bridge and cannot use the page's.
  EXPECT_EQ(report("frame", *app),
            Value::parse(R"({"bridge":"undefined","flag":"undefined","handler":"undefined",)"
                         R"("parentBridge":"blocked","dispatch":"blocked"})"));
}

TEST_F(DesktopWindow, NumericLoopbackOriginIsRefused) {
  auto app = start(DESKTOP_BINARY, "http://127.0.0.1:3000/app");
  EXPECT_EQ(report("flag", *app)["flag"], true);
  EXPECT_EQ(report("status", *app),
            Value::parse(R"({"err":"Command local_status not allowed by ACL","type":"string"})"));
  EXPECT_EQ(report("missing", *app)["err"], "Command local_check_folder not allowed by ACL");
}

TEST_F(DesktopWindow, OffSiteNavigationGoesToTheDefaultHandler) {
  auto app = start(DESKTOP_BINARY, "http://localhost:3000/nav");
  EXPECT_EQ(report("nav-ready", *app), "http://localhost:3000/nav");
  const std::string target = "http://127.0.0.1:3000/elsewhere?x=1&y=a%20b";
  EXPECT_TRUE(poll_until([&] { return opened().find(target) != std::string::npos; }, kPatience))
      << "opened: " << opened() << "\napp said:\n" << app->err();
  // One argument, the URL as the page gave it, and nothing for the custom
  // scheme tried just before (the recorder is registered for it too).
  EXPECT_EQ(opened(), "1\n" + target + "\n");
  // The window stayed on its page. (WebKit tells the window's own loads
  // from its frames' only by their answer, so the request itself was made
  // and its answer dropped.)
  EXPECT_EQ(report("nav-still", *app), "http://localhost:3000/nav");
  EXPECT_TRUE(app->running());
}

TEST_F(DesktopWindow, SameSiteUrlsWithWhatBrowsersLeaveRawStayAndMayCallCommands) {
  auto app = start(DESKTOP_BINARY, "http://localhost:3000/stay");
  // As the page wrote them; WebKit encodes only "^" of these.
  const std::string urls[] = {"/stay?filter[status]=open", "/stay?x=a|b", "/stay?q=100%",
                              "/a%5Eb", "/stay?x={1}", "/a|b[1]"};
  for (size_t i = 0; i < std::size(urls); i++) {
    SCOPED_TRACE(urls[i]);
    Value got = report("stay" + std::to_string(i), *app);
    EXPECT_EQ(got["href"], "http://localhost:3000" + urls[i]);
    EXPECT_EQ(got["status"], "string");  // local_status answered
  }
  EXPECT_EQ(server_->targets("/a%5Eb"), std::vector<std::string>{"/a%5Eb"});
  EXPECT_EQ(server_->targets("/a|b[1]"), std::vector<std::string>{"/a|b[1]"});
  EXPECT_EQ(server_->gets("/stay"), 5u);
  EXPECT_EQ(opened(), "");
}

TEST_F(DesktopWindow, FramesOfAnotherHostLoadInTheirFrameWithoutTheBridge) {
  auto app = start(DESKTOP_BINARY, "http://localhost:3000/framed");
  // The frame's page was fetched and ran, and could reach no command.
  EXPECT_EQ(report("frame", *app),
            Value::parse(R"({"bridge":"undefined","flag":"undefined","handler":"undefined",)"
                         R"("parentBridge":"blocked","dispatch":"blocked"})"));
  EXPECT_EQ(server_->targets("/frame"), std::vector<std::string>{"/frame"});
  EXPECT_EQ(report("framed-still", *app), "http://localhost:3000/framed");
  // Every call is answered, even one whose arguments do not read.
  EXPECT_EQ(report("deep-513", *app)["err"],
            "invalid args `path` for command `local_check_folder`: json: exceeded max depth");
  EXPECT_EQ(report("deep-512", *app)["err"],
            "invalid args `path` for command `local_check_folder`: expected a string, got an array");
  EXPECT_EQ(opened(), "");
}

constexpr uint16_t kSigninPort = 47823;  // the app's one loopback port

// A request to the loopback sign-in listener; what it answered.
std::optional<std::string> ask_listener(const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSigninPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      testsupport::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    out.emplace();
    char buf[4096];
    for (int rounds = 0; rounds < 1000; rounds++) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

TEST_F(DesktopWindow, SignInCallbacksKeepTheQueryAsWritten) {
  auto app = start(DESKTOP_BINARY, "http://localhost:3000");
  ASSERT_TRUE(poll_until([] { return ask_listener("").has_value(); }, kPatience)) << app->err();
  ASSERT_EQ(app->err().find("could not start the OAuth listener"), std::string::npos) << app->err();

  // An "ostrel:" link, handed over by a second launch.
  RunningApp link({DESKTOP_BINARY, "ostrel://cb?state=a|b&f[x]={1}&name=\xC3\xA9"},
                  app_env("http://localhost:3000"));
  EXPECT_TRUE(link.wait_exit(kPatience)) << link.err();
  EXPECT_TRUE(poll_until([&] { return server_->gets("/auth/callback") == 1; }, kPatience)) << app->err();

  // A target no browser writes is refused and leaves the listener open.
  auto refused = ask_listener("/cb?code=\x01");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 400 ")) << *refused;
  auto answered = ask_listener("/cb?state=a|b&code=2&f[y]=2&name=\xC3\xA9");
  ASSERT_TRUE(answered);
  EXPECT_NE(answered->find("Signed in"), std::string::npos) << *answered;
  EXPECT_TRUE(poll_until([&] { return server_->gets("/auth/callback") == 2; }, kPatience)) << app->err();

  // Byte for byte, but for what the engine itself encodes (UTF-8).
  EXPECT_EQ(server_->targets("/auth/callback"),
            (std::vector<std::string>{"/auth/callback?state=a|b&f[x]={1}&name=%C3%A9",
                                      "/auth/callback?state=a|b&code=2&f[y]=2&name=%C3%A9"}));
}

// The resident memory of `pid` in bytes (0 when it cannot be read).
size_t resident(pid_t pid) {
  std::string status = testsupport::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

TEST_F(DesktopWindow, WhatWasSentToThePageIsNotKept) {
  // In the sanitized tree ASan holds freed memory back (256 MiB by default)
  // to catch late uses, which would read as memory the app keeps. The option
  // means nothing to other builds.
  std::vector<std::string> env = app_env("http://localhost:3000/flood");
  env.push_back("ASAN_OPTIONS=quarantine_size_mb=4");
  auto app = std::make_unique<RunningApp>(std::vector<std::string>{HARNESS_BINARY}, env);
  report("flood-ready", *app);
  size_t before = resident(app->pid());
  server_->set_page("/flood-go", "go");
  EXPECT_EQ(report("flood-done", *app), 200 << 20);
  // Generous: the app's heap settles, but nothing like one byte per byte
  // sent may stay.
  constexpr size_t kBound = 48 << 20;
  size_t after = resident(app->pid());
  EXPECT_TRUE(poll_until([&] { return (after = resident(app->pid())) < before + kBound; }, kPatience))
      << "before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
  server_->set_page("/flood-go", "");
}

TEST_F(DesktopWindow, CloseHidesTheWindowAndTheAppLivesOn) {
  auto app = start(DESKTOP_BINARY, "http://localhost:3000/app");
  auto x = XConnection::open(xvfb_->display());
  ASSERT_TRUE(x);
  std::optional<unsigned long> window;
  ASSERT_TRUE(poll_until([&] {
    window = x->find("Lumaris");
    return window && x->viewable(*window);
  }, kPatience)) << app->err();
  report("status", *app);
  // The app's icons, installed beside the program.
  EXPECT_EQ(x->icon_widths(*window), (std::vector<long>{32, 128, 256}));

  x->request_close(*window);
  EXPECT_TRUE(poll_until([&] { return !x->viewable(*window); }, kPatience));
  EXPECT_EQ(x->find("Lumaris"), window);  // hidden, not destroyed
  // The page keeps running in the hidden window.
  size_t beats = server_->count("beat");
  EXPECT_TRUE(poll_until([&] { return server_->count("beat") > beats; }, kPatience));
  EXPECT_TRUE(app->running());
}

TEST_F(DesktopWindow, SiteThatIsNotAUrlEndsTheAppAtStart) {
  for (std::string site : {" /// ", "not a url"}) {
    RunningApp app({DESKTOP_BINARY}, app_env(site));
    ASSERT_TRUE(app.wait_exit(kPatience)) << site;
    ASSERT_TRUE(app.exit_status());
    EXPECT_EQ(app.exit_status()->message(), "exit status 1");
    app.stop();
    EXPECT_NE(app.err().find("not an absolute URL"), std::string::npos) << app.err();
    EXPECT_EQ(server_->gets("/app"), 0u);
  }
}

// The bridge as the modules see it, through the harness's bodies.
TEST_F(DesktopWindow, ResultsChannelsAndErrorsReachThePageAsData) {
  auto app = start(HARNESS_BINARY, "http://localhost:3000/bridge");
  // Key order kept; texts that would end a script arrive as text.
  EXPECT_EQ(report("result", *app).get<std::string>(),
            R"({"z":1,"a":{"y":2,"b":3},"s":"</script><b>)" "\u2028" R"('\"${x}"})");
  // Every message sent before the body answered, in order, parsed, keys in order.
  EXPECT_EQ(report("channel", *app).get<std::string>(),
            R"({"id":7,"got":[{"seq":1,"b":1,"a":2},{"seq":2,"b":1,"a":2},{"seq":3,"b":1,"a":2}]})");
  EXPECT_EQ(report("error", *app), Value::parse(R"({"err":"agent: bad \"thing\" </script>","type":"string"})"));
  EXPECT_EQ(report("loads", *app), 1);
  // After the next page committed, the old page's channel refuses messages.
  EXPECT_EQ(report("stale-send", *app), false);
  EXPECT_EQ(report("loads-after", *app), 2);
}

// The program with the modules' real bodies and the real agent, started on
// demand and stopped with the app. No workspace is made, so no tmux session
// starts.
TEST_F(DesktopWindow, RealBodiesReachTheAgentAndTheExitStopsIt) {
  fs::path d = dir_->path() / "local";
  fs::path repo = d / "repo";
  testsupport::init_repo(repo);
  std::vector<std::string> env = app_env("http://localhost:3000/local?repo=" + query_escape(repo.string()));
  env.push_back("LUMARIS_AGENT_BINARY=" + testsupport::agent_binary());
  env.push_back("LUMARIS_ROOT=" + (d / "root").string());
  // The folder chooser opens in the app's working folder, the repository's
  // subfolder "src", so accepting it at once picks that folder.
  fs::create_directories(repo / "src");
  testsupport::write_file(fs::path(dir_->path()) / "config/glib-2.0/settings/keyfile",
                          "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  env.push_back("GSETTINGS_BACKEND=keyfile");
  RunningApp app({DESKTOP_BINARY}, env, (repo / "src").string());

  // Keys in their order, as the page received them.
  Value text = report("local-status", app);
  ASSERT_TRUE(text.is_string());
  Value status = Value::parse(text.get<std::string>());
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "root", "agentBundled", "git", "tmux", "claude"}));
  EXPECT_EQ(status["ok"]["root"], (d / "root").string());
  EXPECT_EQ(status["ok"]["agentBundled"], true);
  EXPECT_EQ(status["ok"]["deviceId"].get<std::string>().size(), 32u);
  EXPECT_TRUE(status["ok"]["git"].is_string());

  // The listing comes from the agent, started for it.
  Value list = report("local-list", app);
  EXPECT_EQ(list["array"], true) << list.dump() << "\napp said:\n" << app.err();
  std::optional<pid_t> agent;
  for (pid_t child : desktop_support::children_of(app.pid())) {
    if (testsupport::read_file(fs::path("/proc") / std::to_string(child) / "comm") == "ostrel-agent\n") {
      agent = child;
    }
  }
  ASSERT_TRUE(agent) << "no agent among the app's children";
  EXPECT_TRUE(fs::exists(d / "root/agent.log"));

  // The relayed events socket: the page sees frames as the agent sent them,
  // and never the token that opened the socket.
  Value relayed = report("local-events", app);
  EXPECT_EQ(relayed["opened"], Value::parse(R"({"ok":1})")) << relayed.dump();
  ASSERT_EQ(relayed["events"].size(), 2u) << relayed.dump() << "\napp said:\n" << app.err();
  EXPECT_EQ(relayed["events"][0], Value::parse(R"({"type":"open"})"));
  EXPECT_EQ(relayed["events"][1]["type"], "message");
  Value frame = Value::parse(relayed["events"][1]["data"].get<std::string>());
  EXPECT_EQ(frame["id"], "0") << frame.dump();
  EXPECT_EQ(frame["data"]["t"], "state") << frame.dump();
  EXPECT_EQ(frame["data"]["workspaceId"], "w1") << frame.dump();
  EXPECT_EQ(relayed["closed"], Value::parse(R"({"ok":null})"));
  EXPECT_EQ(relayed.dump().find("token"), std::string::npos) << relayed.dump();

  // Only picked folders (and listed ones) may be checked.
  EXPECT_EQ(report("local-check", app), Value::parse(R"({"err":"folder-not-chosen"})"));
  EXPECT_EQ(report("local-check-missing", app), Value::parse(R"({"err":"folder-missing"})"));

  // The picker opens on the main thread; dismissing it answers null.
  auto x = XConnection::open(xvfb_->display());
  ASSERT_TRUE(x);
  const std::string title = "Choose a folder to work in";
  std::optional<unsigned long> dialog;
  ASSERT_TRUE(poll_until([&] {
    dialog = x->find(title);
    return dialog && x->viewable(*dialog);
  }, kPatience)) << app.err();
  x->request_close(*dialog);
  EXPECT_EQ(report("local-pick", app), Value::parse(R"({"ok":null})"));

  // Picking a subfolder of a repository chooses the repository's top folder,
  // which may then be checked.
  auto next_dialog = [&] {
    std::optional<unsigned long> before = dialog;
    return poll_until([&] {
      dialog = x->find(title);
      return dialog && dialog != before && x->viewable(*dialog);
    }, kPatience);
  };
  ASSERT_TRUE(next_dialog()) << app.err();
  x->press_mnemonic(*dialog, 's');  // "_Select"
  Value folder = Value::parse(
      R"({"path":)" + Value(repo.string()).dump() + R"(,"name":"repo","git":true,"branch":"main"})");
  EXPECT_EQ(report("local-pick-accepted", app), Value({{"ok", folder}}));
  EXPECT_EQ(report("local-check-picked", app), Value({{"ok", folder}}));

  // A pick still open when the app ends does not hold up its exit.
  report("local-pick-again", app);
  ASSERT_TRUE(next_dialog()) << app.err();
  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_exit(kPatience)) << app.err();
  EXPECT_FALSE(app.exit_status()) << app.exit_status()->message() << "\n" << app.err();
  // The window and its page bridge were taken down in order.
  EXPECT_EQ(app.err().find("CRITICAL"), std::string::npos) << app.err();
  // Killed and reaped by the app: were it left to end on its own, it would
  // still run or wait here, this process being its subreaper.
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(*agent))) << app.err();
}

}  // namespace
}  // namespace desktop_window
