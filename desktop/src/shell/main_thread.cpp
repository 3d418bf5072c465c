// Jobs for GTK's main loop, queued as idle sources of the default context.
#include "shell/main_thread.h"

#include <glib.h>

namespace ostrel::lib::gtk {
namespace {

gboolean run_job_cb(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> job) {
  // Always queued: g_main_context_invoke would run the job right here, on
  // the calling thread, whenever the loop is not iterating at that moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job_cb, new std::function<void()>(std::move(job)), delete_job);
}

}  // namespace ostrel::lib::gtk
