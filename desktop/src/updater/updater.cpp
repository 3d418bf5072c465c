// The update schedule, the check and its dialogs, and finding and
// installing a release.
#include "updater/updater.h"

#include <unistd.h>

#include <condition_variable>

#include <fmt/format.h>

#include "base/json.h"
#include "lib/app_config.h"
#include "lib/app_folder.h"
#include "updater/build_config.h"
#include "updater/minisign.h"
#include "updater/package.h"
#include "updater/semver.h"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;

// These are the dialog titles and texts; the ones with {} are fmt format strings that check and
// ask_to_restart fill in.
constexpr const char* kBusyTitle = "Already checking";
constexpr const char* kBusyText = "Lumaris is already checking for an update.";
constexpr const char* kLatestTitle = "You're up to date";
constexpr const char* kLatestText = "Lumaris {} is the latest version.";
constexpr const char* kFailedTitle = "Update failed";
constexpr const char* kFailedText = "Lumaris could not update.\n\n{}";
// Only after the one failure a reinstall mends.
constexpr const char* kFolderAdvice =
    "\n\nIf Lumaris is not in an install folder of its own, reinstall it and try again.";
constexpr const char* kReadyTitle = "Update ready";
constexpr const char* kReadyText =
    "Lumaris {} is installed. Restart now to start using it?\n\nLocal sessions keep running and "
    "reconnect after the restart.";
constexpr const char* kFailedLine = "update check failed: {}";
constexpr const char* kOffTitle = "Updates are off";
constexpr const char* kOffText = "Updates are not configured in this build.";

bool real_sleep(std::chrono::seconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // wait_for answers the predicate, false both on time-out and on a stop.
  cv.wait_for(lock, stop, d, [] { return false; });
  // True only when the whole duration passed; a stop ends the wait early and gives false, which
  // the schedule takes as the signal to leave.
  return !stop.stop_requested();
}

void stderr_line(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(2, out.data(), out.size());  // one write: lines never interleave
}

// The release offered by the manifest, if it is newer than ours.
struct Release {
  // The manifest's version text as written; it is shown to the user and recorded as installed.
  std::string version;
  std::string url;
  // Signature text for parse_signature; its format is checked only after the manifest has been
  // accepted.
  std::string signature;
};

// A missing key and a non-string value both give nullopt, so callers report one error for either
// case.
std::optional<std::string> text_field(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

base::Result<std::optional<Release>> read_manifest(const UpdaterOptions& o, const HttpLimits& limits) {
  auto answer = http_get(o.endpoint, "application/json", limits, {o.manifest_limit, "manifest"});
  if (!answer) return base::fail(answer.error().prefixed("fetch manifest"));
  // 204 means no release is offered; it is tested before the 2xx range so that it counts as
  // nothing found, not as an error.
  if (answer->status == 204) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) {
    return base::fail(fmt::format("fetch manifest: status {}", answer->status));
  }
  // The whole body must be one JSON value; anything else, such as an HTML error page, fails as not
  // an object.
  auto doc = base::json::parse(answer->body, base::json::Extent::kWholeText);
  if (!doc || !doc->is_object()) return base::fail("read manifest: not a JSON object");
  auto version_text = text_field(*doc, "version");
  if (!version_text) return base::fail("read manifest: no \"version\"");
  auto version = parse_version(*version_text);
  if (!version) return base::fail(fmt::format("read manifest: version {} is not a semantic version", base::quote(*version_text)));
  auto running = parse_version(o.running_version);
  if (!running) return base::fail(fmt::format("running version {} is not a semantic version", base::quote(o.running_version)));
  // Equal or lower precedence means nothing newer, e.g. 0.2.0-rc.1 against 0.2.0; the platform
  // entry is then never looked at, so its absence is no error.
  if (compare_precedence(*version, *running) <= 0) return std::nullopt;

  auto platforms = doc->find("platforms");
  const base::json::Value* entry = nullptr;
  if (platforms != doc->end() && platforms->is_object()) {
    // The platform key must name an object; a missing key or a non-object value leaves entry null.
    if (auto it = platforms->find(o.platform); it != platforms->end() && it->is_object()) entry = &*it;
  }
  if (entry == nullptr) {
    return base::fail(fmt::format("release {} has no package for {}", *version_text, o.platform));
  }
  auto url = text_field(*entry, "url");
  auto signature = text_field(*entry, "signature");
  if (!url || !signature) {
    return base::fail(fmt::format("read manifest: the {} entry needs \"url\" and \"signature\"", o.platform));
  }
  return Release{*version_text, *url, *signature};
}

}  // namespace

std::optional<std::string> UpdateState::installed() {
  // This is the same mutex a check holds through its whole download and install, so the call
  // blocks until a running check ends.
  std::lock_guard lock(mu_);
  return installed_;
}

UpdaterOptions build_options() {
  UpdaterOptions o;
  o.endpoint = std::string(configured_endpoint());
  o.public_key = std::string(configured_public_key());
  o.running_version = std::string(lib::app_version());
  o.platform = std::string(kPlatform);
  o.install_dir = lib::app_folder();
  return o;
}

Updater::Updater(UpdaterOptions options, UpdateState& state, UpdateUi& ui)
    : options_(std::move(options)), state_(state), ui_(ui) {}

// stop() comes first so that a running transfer aborts and the schedule's sleep ends; only then
// can the join finish.
Updater::~Updater() {
  stop();
  if (schedule_.joinable()) schedule_.join();
}

bool Updater::configured() const { return !options_.endpoint.empty() && !options_.public_key.empty(); }

// There are two stop sources: stop_ reaches checks and their transfers through HttpLimits, and
// schedule_'s own token ends the sleeps.
void Updater::stop() {
  stop_.request_stop();
  schedule_.request_stop();
}

void Updater::start() {
  if (!configured()) return;
  schedule_ = std::jthread([this](std::stop_token stop) { schedule(stop); });
}

void Updater::schedule(std::stop_token stop) {
  // The sleeper is chosen once per schedule; tests supply their own to watch the waits.
  const Sleeper& sleep = options_.sleep ? options_.sleep : Sleeper(real_sleep);
  // A stop during the first wait leaves without running any check.
  if (!sleep(options_.first_check, stop)) return;
  while (true) {
    check(false);
    // Counted from the end of the check, however long it took.
    if (!sleep(options_.period, stop)) return;
  }
}

void Updater::check_now() { check(true); }

void Updater::check(bool interactive) {
  if (!configured()) {
    if (interactive) inform(kOffTitle, kOffText);
    return;
  }
  // After stop() no new check starts, including one already queued from the menu.
  if (stop_.stop_requested()) return;
  // The permit is only tried, never waited for: a second check meanwhile either says it is busy or
  // quietly returns.
  std::unique_lock lock(state_.mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (interactive) inform(kBusyTitle, kBusyText);
    return;
  }
  // Once an update is installed, the server is not asked again during this run; only an
  // interactive check repeats the restart question.
  if (state_.installed_) {
    std::string version = *state_.installed_;
    lock.unlock();
    if (interactive) ask_to_restart(version);
    return;
  }
  // The permit is held across the download and install, so no two installs overlap.
  FindResult result = find_and_install();
  if (result && *result) state_.installed_ = **result;
  // The permit is released before any dialog or error line, so the UI never runs while it is held.
  lock.unlock();

  if (!result) {
    const std::string& why = result.error().message();
    auto line = fmt::format(kFailedLine, why);
    // Every failure writes one line, whether the check is quiet or not; only interactive checks
    // also show a dialog.
    options_.error_line ? options_.error_line(line) : stderr_line(line);
    if (interactive) {
      std::string text = fmt::format(kFailedText, why);
      // Only the own-folder failure gets the reinstall advice.
      if (result.error().is(not_own_folder())) text += kFolderAdvice;
      ui_.message(UpdateUi::Kind::kError, kFailedTitle, text);
    }
  } else if (*result) {
    // The restart question is asked even after a quiet check, since the new version is already on
    // disk.
    ask_to_restart(**result);
  } else if (interactive) {
    inform(kLatestTitle, fmt::format(kLatestText, options_.running_version));
  }
}

FindResult Updater::find_and_install() {
  // This method is public, so it repeats the endpoint test itself; a direct call without an
  // endpoint then fails instead of fetching.
  if (options_.endpoint.empty()) return base::fail("updater: no update endpoint configured");
  // The key is parsed before any network access, so a bad key makes every check fail.
  auto key = parse_public_key(options_.public_key);
  if (!key) return base::fail(key.error().prefixed("updater"));
  HttpLimits limits = options_.http;
  // A copy of the configured limits with the updater's own token, so stop() aborts this transfer.
  limits.stop = stop_.get_token();

  auto release = read_manifest(options_, limits);
  // Errors from read_manifest already carry their own prefix.
  if (!release) return base::fail(release.error());
  if (!*release) return std::nullopt;
  const Release& r = **release;

  auto sig = parse_signature(r.signature);
  // The signature is parsed before the download, so a malformed one costs no transfer.
  if (!sig) return base::fail(sig.error().prefixed("release " + r.version));
  // Before the package is fetched: a folder that isn't the app's own is never
  // replaced.
  if (auto ok = check_own_folder(options_.install_dir); !ok) return base::fail(ok.error());
  // Staging beside the install folder keeps the final rename on one file
  // system; the download lands there too and goes with it.
  auto staging = StagingDir::make(options_.install_dir);
  if (!staging) return base::fail(staging.error());
  fs::path package = staging->path() / "package.tar.gz";
  if (auto ok = http_download(r.url, "application/octet-stream", package, limits,
                              {options_.package_limit, "package"});
      !ok) {
    return base::fail(ok.error().prefixed("download package"));
  }
  // The file on disk is verified before anything is unpacked into the install folder.
  if (auto ok = verify_file(*key, *sig, package, options_.package_limit); !ok) return base::fail(ok.error());
  if (auto ok = install_archive(package, options_.install_dir, *staging); !ok) {
    return base::fail(ok.error());
  }
  // The manifest's version text, which check records and then shows in the restart question.
  return r.version;
}

void Updater::ask_to_restart(const std::string& version) {
  // The callback captures only the UpdateUi reference, not this, and runs on the dialog's thread.
  ui_.ask(kReadyTitle, fmt::format(kReadyText, version), "Restart", "Later",
          [&ui = ui_] { ui.restart(); });
}

void Updater::inform(const std::string& title, const std::string& message) {
  ui_.message(UpdateUi::Kind::kInfo, title, message);
}

}  // namespace ostrel::updater
