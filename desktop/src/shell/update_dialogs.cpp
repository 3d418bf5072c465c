// Non-modal GTK message dialogs for the updater, answered on the main thread.
#include "shell/update_dialogs.h"

#include <gtk/gtk.h>

#include "shell/main_thread.h"

namespace ostrel::lib::gtk {
namespace {

// The title in bold, the message below it.
GtkWidget* new_dialog(GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                      const std::string& text) {
  // The dialog has no parent window; the title is both the bold primary text and the window title.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, buttons, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

// Connected for plain messages: any response, the OK button or closing the window alike, destroys
// the dialog.
void destroy_on_response_cb(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

void confirm_cb(GtkDialog* dialog, gint response, gpointer data) {
  auto* on_confirm = static_cast<std::function<void()>*>(data);
  bool confirmed = response == GTK_RESPONSE_ACCEPT;
  // Only GTK_RESPONSE_ACCEPT runs the callback. It is copied first because destroying the dialog
  // disconnects this handler and free_confirm deletes `on_confirm`, so it could not be called
  // afterwards.
  std::function<void()> run = confirmed ? *on_confirm : nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `on_confirm`
  if (run) run();
}

// Runs when the response handler is disconnected, at the dialog's destruction, and frees the heap
// copy made in ask().
void free_confirm(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GtkUpdateUi::message(Kind kind, const std::string& title, const std::string& text) {
  // Everything is captured by value: the job runs later on the main thread, after the caller has
  // returned.
  post_to_main([kind, title, text] {
    GtkWidget* dialog = new_dialog(kind == Kind::kError ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                   title, text);
    g_signal_connect(dialog, "response", G_CALLBACK(destroy_on_response_cb), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void GtkUpdateUi::ask(const std::string& title, const std::string& text, const std::string& confirm_label,
                      const std::string& cancel_label, std::function<void()> on_confirm) {
  post_to_main([title, text, confirm_label, cancel_label, on_confirm = std::move(on_confirm)] {
    GtkWidget* dialog = new_dialog(GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, title, text);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL, confirm_label.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    // Enter picks the confirm button.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect_data(dialog, "response", G_CALLBACK(confirm_cb), new std::function<void()>(on_confirm),
                          free_confirm, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

void GtkUpdateUi::restart() {
  // Set before the loop ends, so the code after gtk_main() sees it; atomic because restart() may
  // be called from any thread.
  restart_requested_ = true;
  post_to_main([] { gtk_main_quit(); });
}

}  // namespace ostrel::lib::gtk
