// The terminal pane a recorder records, behind an interface so that tests can
// replace tmux.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "tmux/tmux.h"

namespace ostrel::cast {

class Pane {
 public:
  virtual ~Pane() = default;
  // Starts appending the pane's output to the file at `fifo_path`.
  virtual base::Status arm(const base::ContextPtr& ctx, const std::string& fifo_path) = 0;
  // Stops that copying.
  virtual base::Status disarm(const base::ContextPtr& ctx) = 0;
  // The pane's current {columns, rows}.
  virtual base::Result<std::pair<int, int>> size(const base::ContextPtr& ctx) = 0;
};

// The pane of one tmux session (always the exact target "=SESSION:").
class TmuxPane final : public Pane {
 public:
  // Reaches the server that `settings` name.
  TmuxPane(std::string session, tmux::Settings settings)
      : session_(std::move(session)), settings_(std::move(settings)) {}

  base::Status arm(const base::ContextPtr& ctx, const std::string& fifo_path) override;
  base::Status disarm(const base::ContextPtr& ctx) override;
  base::Result<std::pair<int, int>> size(const base::ContextPtr& ctx) override;

 private:
  tmux::Prepared command(const base::ContextPtr& ctx, const std::vector<std::string>& words) const;

  std::string session_;
  tmux::Settings settings_;
};

// The command tmux's pipe-pane hands to the shell: "cat >> 'PATH'" with the
// path single-quoted for the shell (' written '\''), then every "#" doubled
// because tmux expands the command as a format before the shell sees it.
std::string pipe_command(std::string_view fifo_path);

// Reads display-message's "WIDTH HEIGHT" output.
base::Result<std::pair<int, int>> parse_pane_size(std::string_view output);

}  // namespace ostrel::cast
