// The GTK folder picker: one non-modal file chooser per pick, answered
// through a promise that the waiting worker holds.
#include "shell/folder_picker.h"

#include "shell/main_thread.h"

namespace ostrel::lib::gtk {
namespace {

// The answer when the user accepted but the chooser gives no local file name.
constexpr char kNoLocalPath[] = "the chosen folder has no local path";

// One is allocated per dialog and handed to the response handler. free_response_data deletes it
// when the handler is disconnected.
struct ResponseData {
  GtkFolderPicker* picker;
  uint64_t id;
};

void free_response_data(gpointer data, GClosure*) { delete static_cast<ResponseData*>(data); }

}  // namespace

// The pick is registered under the lock, then the dialog is shown via the main thread. The call
// blocks on the future until settle or close sets the promise.
std::expected<std::optional<std::string>, std::string> GtkFolderPicker::pick_folder(const std::string& title) {
  std::future<Answer> answer;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // After close, this returns at once and posts nothing to the main thread.
    if (closed_) return std::unexpected(std::string(kPickerClosed));
    id = next_id_++;
    auto pending = std::make_shared<Pending>();
    answer = pending->answer.get_future();
    pending_.emplace(id, std::move(pending));
  }
  // The picker outlives the loop (close() settles what the loop never
  // shows), so the job may keep a plain pointer.
  post_to_main([this, id, title] { show(id, title); });
  return answer.get();
}

void GtkFolderPicker::show(uint64_t id, const std::string& title) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // closed meanwhile
    pending = it->second;
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The dialog is recorded so close can destroy it if it is still open.
  pending->dialog = dialog;
  g_signal_connect_data(dialog, "response", G_CALLBACK(response_cb), new ResponseData{this, id},
                        free_response_data, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkFolderPicker::response_cb(GtkDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<ResponseData*>(data);
  Answer answer = std::nullopt;  // cancelled, closed or dismissed
  if (response == GTK_RESPONSE_ACCEPT) {
    // The result is null when the chosen folder has no local path. A non-null string must be freed
    // with g_free.
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file) {
      answer = std::optional<std::string>(file);
      g_free(file);
    } else {
      answer = std::unexpected(std::string(kNoLocalPath));
    }
  }
  GtkFolderPicker* picker = d->picker;
  uint64_t id = d->id;
  // Destroying the dialog frees `d`.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  picker->settle(id, std::move(answer));
}

// The entry is erased under the lock and the promise set outside it. A second settle for the same
// id finds nothing, so each promise is set only once.
void GtkFolderPicker::settle(uint64_t id, Answer answer) {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
  }
  pending->answer.set_value(std::move(answer));
}

// Pending picks are swapped out under the lock, so dialogs are destroyed and promises set without
// holding mu_. closed_ makes any later pick fail at once, and a queued show finds no entry.
void GtkFolderPicker::close() {
  std::map<uint64_t, std::shared_ptr<Pending>> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left.swap(pending_);
  }
  for (auto& [id, pending] : left) {
    // A destroyed dialog sends no response.
    if (pending->dialog) gtk_widget_destroy(pending->dialog);
    pending->answer.set_value(std::unexpected(std::string(kPickerClosed)));
  }
}

}  // namespace ostrel::lib::gtk
