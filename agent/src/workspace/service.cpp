// The service's construction, its paths and facts, message delivery, and the
// lookups that follow an engine when one is set.
#include "workspace/service.h"

#include "base/process.h"
#include "workspace/git.h"
#include "workspace/locks.h"
#include "workspace/session_env.h"
#include "workspace/session_process.h"
#include "workspace/store.h"
#include "workspace/summary.h"
#include "workspace/transcript_location.h"
#include "workspace/turn_counter.h"

namespace ostrel::workspace {

namespace {

// Prepended by session_name, so workspace "a1" runs in the tmux session "ws-a1".
constexpr std::string_view kSessionPrefix = "ws-";

// Uses options.environment when given, otherwise this process's environment. Each non-empty masked
// value is moved out of options and appended to the secrets, so options.masked is consumed here.
SessionEnvironment made_environment(ServiceOptions& options) {
  SessionEnvironment made = session_environment(
      options.environment ? *options.environment : base::environ_list());
  for (std::string& value : options.masked) {
    if (!value.empty()) made.secrets.push_back(std::move(value));
  }
  return made;
}

}  // namespace

// The initializer list moves only the members it names out of options; environment, masked,
// launcher and home are still intact when the body reads them. In the body, env_ and secrets_ are
// filled before tmux_, git_, recorders_ and summaries_ receive them, and store_ is made before
// transcripts_ and journal_, which take the store or its journal folder.
Service::Service(std::string root, ServiceOptions options)
    : tmux_(std::move(options.tmux)),
      engine_(std::move(options.engine)),
      default_permission_mode_(std::move(options.default_permission_mode)),
      delivery_(std::move(options.delivery)),
      ready_(options.ready) {
  SessionEnvironment made = made_environment(options);
  env_ = std::move(made.env);
  secrets_ = std::move(made.secrets);
  // tmux clients are children of ours too.
  tmux_.set_environment(env_);
  if (!options.launcher.empty()) tmux_.set_launcher(std::move(options.launcher));

  // Made first among the parts, since Transcripts is handed the store and Journal its journal
  // folder.
  store_ = std::make_unique<Store>(std::move(root));
  git_ = std::make_unique<GitRunner>(env_);
  transcripts_ = std::make_unique<Transcripts>(*store_, std::move(options.home));
  lifecycle_ = std::make_unique<LockTable>();
  journal_ = std::make_unique<Journal>(store_->journal_dir());
  sends_ = std::make_unique<SendStates>();
  launches_ = std::make_unique<Launches>();
  recorders_ = std::make_unique<Recorders>(tmux_.settings(), secrets_);
  processes_ = std::make_unique<SessionProcesses>();
  summaries_ = std::make_unique<Summaries>(env_);
}

// Summaries look their transcripts up through this service from threads of
// their own; they must end before any other part goes away.
Service::~Service() { summaries_->end_all(); }

std::string Service::session_name(std::string_view workspace_id) {
  return std::string(kSessionPrefix) + std::string(workspace_id);
}

std::string Service::worktree_path(const std::string& workspace_id) {
  return store_->worktree_path(workspace_id);
}

std::string Service::managed_worktree_path(const std::string& workspace_id) const {
  return store_->managed_worktree_path(workspace_id);
}

std::string Service::mirror_path() const { return store_->mirror_path(); }

std::string Service::cast_path(const std::string& workspace_id) const {
  return store_->cast_path(workspace_id);
}

std::string Service::home_dir() const { return transcripts_->home(); }

std::string Service::claude_conv_dir(const std::string& workspace_id) {
  return transcripts_->project_dir(workspace_id);
}

std::string Service::transcript_path(const std::string& workspace_id) {
  return transcript(workspace_id).path;
}

// With an engine, its conversation log is the source. Otherwise Transcripts::current chooses,
// given the pid noted by note_session_process, or 0 when no process is noted for the workspace.
conversation::Transcript Service::transcript(const std::string& workspace_id) {
  if (engine_) return engine_->conversation_log(workspace_id);
  auto process = processes_->get(workspace_id);
  return transcripts_->current(workspace_id, process ? process->pid : 0);
}

base::Status Service::set_facts(const std::string& workspace_id, const WorkspaceFacts& facts) {
  return store_->set(workspace_id, facts);
}

base::Result<std::optional<WorkspaceFacts>> Service::facts(const std::string& workspace_id) {
  return store_->load(workspace_id);
}

std::vector<base::Error> Service::unreadable_facts() { return store_->unreadable(); }

// The lock lasts as long as the returned object; lifecycle steps of one workspace hold it so they
// do not interleave.
std::unique_lock<std::mutex> Service::lock_lifecycle(const std::string& workspace_id) {
  return lifecycle_->lock(workspace_id);
}

// With an engine it alone decides; otherwise tmux is asked for the whole name "ws-ID", which the
// listing test checks is not matched by a longer id.
bool Service::session_alive(const base::ContextPtr& ctx, const std::string& workspace_id) {
  if (engine_) return engine_->active(workspace_id);
  return tmux_.has_session(ctx, session_name(workspace_id));
}

// Both callbacks capture this and a copy of the id and run on the summary threads, which is why
// the destructor ends every summary before the members go away.
void Service::begin_summary(const std::string& workspace_id, const std::string& worktree) {
  summaries_->begin(
      workspace_id, worktree, [this, workspace_id] { return transcript(workspace_id); },
      [this, workspace_id] { return summary_session_alive(workspace_id); });
}

// Remembers the pane's process so transcript lookups and summary liveness checks can use it. When
// there is no pane pid, or session_process finds nothing for it, any older entry is forgotten so a
// stale pid is not used.
void Service::note_session_process(const base::ContextPtr& ctx, const std::string& workspace_id) {
  std::optional<SessionProcess> process;
  if (auto pid = tmux_.pane_pid(ctx, session_name(workspace_id))) process = session_process(*pid);
  if (process) {
    processes_->set(workspace_id, *process);
  } else {
    processes_->forget(workspace_id);
  }
}

// Prefers the noted process over tmux, and uses a background context because it is called from
// summary threads that have no caller context.
bool Service::summary_session_alive(const std::string& workspace_id) {
  if (engine_) return engine_->active(workspace_id);
  if (auto process = processes_->get(workspace_id)) return still_running(*process);
  return tmux_.has_session(base::Context::background(), session_name(workspace_id));
}

// A failure to load the workspace's facts returns that error before anything is sent.
base::Status Service::send_message(const std::string& workspace_id, const std::string& content) {
  if (auto facts = store_->load(workspace_id); !facts) return std::unexpected(facts.error());
  auto state = sends_->get(workspace_id);
  // The per-workspace send mutex makes concurrent messages to one workspace go out one at a time,
  // on the engine path too.
  std::lock_guard<std::mutex> send_guard(state->mu);
  if (engine_) return engine_->send_message(workspace_id, content);
  // Captures workspace_id by reference, so the watch may only be made while send_message is still
  // running.
  auto watch = [this, &workspace_id] { return MessageWatch(transcripts_->project_dir(workspace_id)); };
  return deliver(tmux_, session_name(workspace_id), content, *state, watch, delivery_);
}

protocol::WorkspaceSummary Service::summary_of(const base::ContextPtr& ctx,
                                               const std::string& workspace_id) {
  return summaries_->of(ctx, workspace_id);
}

}  // namespace ostrel::workspace
