/*
 * Gives the windowed build a GTK status window that shows one line per status id. StatusWindowOpen
 * builds the window into the global gWin, installs a status sink and only then starts the worker
 * thread; StatusWindowRun runs the GTK main loop until StatusWindowPostQuit's quit is handled;
 * StatusWindowClose joins the worker, removes the sink and destroys the window. Status lines from
 * the worker never touch widgets directly: each is posted to the main loop with g_idle_add. The
 * query and control functions run their work on the window thread through RunOnWindowThread and
 * wait for it, so they need that loop to be iterating.
 */
#include "tosser/run/window/StatusWindow.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tosser/base/Status.h"

namespace tosser::run {

namespace {

struct Window {
  GtkWidget* window = nullptr;
  GtkWidget* body = nullptr;  // every control: hidden while minimised
  // Keyed by status id; an id with no entry here is ignored by ApplyLine and reads back as empty
  // text.
  std::map<int, GtkWidget*> lines;
  std::thread worker;
  // Set when StatusWindowPostQuit's idle callback runs; StatusWindowRun checks it so it does not
  // enter gtk_main after the quit has been handled.
  bool quitRequested = false;
};
Window* gWin = nullptr;

struct LinePost {
  int id;
  std::string text;
};

// Runs once on the main loop for each posted line, owns the post and deletes it; with the window
// gone the text is dropped.
gboolean ApplyLine(gpointer data) {
  auto* post = static_cast<LinePost*>(data);
  if (gWin) {
    auto it = gWin->lines.find(post->id);
    if (it != gWin->lines.end()) gtk_label_set_text(GTK_LABEL(it->second), post->text.c_str());
  }
  delete post;
  return G_SOURCE_REMOVE;
}

// Runs fn on the window's thread and waits for it; on that thread itself it
// runs at once.
void RunOnWindowThread(std::function<void()> fn) {
  // On the loop's own thread, queuing fn and waiting would block the loop that has to run it, so
  // it is called directly.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  struct Call {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } call{std::move(fn), {}, {}, false};
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->fn();
        std::lock_guard<std::mutex> g(c->m);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock<std::mutex> lk(call.m);
  // The predicate covers spurious wakeups; if nothing iterates the default main context the caller
  // waits until something does.
  call.cv.wait(lk, [&] { return call.done; });
}

// gtk_dialog_run runs a nested loop, so the calling thread stays blocked until the dialog is
// dismissed.
void ShowMessageBox(const std::string& title, const std::string& text) {
  RunOnWindowThread([&] {
    GtkWidget* dialog = gtk_message_dialog_new(gWin ? GTK_WINDOW(gWin->window) : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  });
}

GtkWidget* BoldLabel(const char* text) {
  GtkWidget* l = gtk_label_new(nullptr);
  // Escapes the text so a '<' or '&' in it is shown as it is, not read as markup.
  char* markup = g_markup_printf_escaped("<b>%s</b>", text);
  gtk_label_set_markup(GTK_LABEL(l), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
  return l;
}

// Needs gWin to be set, since it registers the label under its id; the fixed width with an end
// ellipsis cuts long text instead of growing the window, which cannot be resized.
GtkWidget* ValueLine(int id, int widthChars) {
  GtkWidget* l = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(l), 0.0f);
  gtk_label_set_width_chars(GTK_LABEL(l), widthChars);
  gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(l), attrs);
  pango_attr_list_unref(attrs);
  gWin->lines[id] = l;
  return l;
}

// Closing the window hides it: the run goes on to its end and the process
// then exits as usual.
gboolean OnDelete(GtkWidget* w, GdkEvent*, gpointer) {
  // Returning TRUE stops the default handler from destroying the window.
  gtk_widget_hide(w);
  return TRUE;
}

// Minimised, the window hides its controls; restored, it shows them again.
void ControlsForState(bool minimised) {
  if (!gWin) return;
  if (minimised)
    gtk_widget_hide(gWin->body);
  else
    gtk_widget_show(gWin->body);
}

// Only a change of the iconified bit is acted on; returning FALSE lets other handlers see the
// event too.
gboolean OnWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer) {
  if (ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
    ControlsForState((ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  return FALSE;
}

GtkWidget* BuildBody() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  gtk_box_pack_start(GTK_BOX(box), ValueLine(kStatusTop, 60), FALSE, FALSE, 0);

  GtkWidget* inbound = gtk_frame_new("Inbound E-Mail");
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 6);
  gtk_grid_attach(GTK_GRID(grid), BoldLabel("Packet"), 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), ValueLine(kStatusPacket, 48), 1, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), BoldLabel("From"), 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), ValueLine(kStatusFrom, 48), 1, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), BoldLabel("Area"), 0, 2, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), ValueLine(kStatusArea, 48), 1, 2, 1, 1);
  // The program line has no caption and spans both columns.
  gtk_grid_attach(GTK_GRID(grid), ValueLine(kStatusProgram, 56), 0, 3, 2, 1);
  gtk_container_add(GTK_CONTAINER(inbound), grid);
  gtk_box_pack_start(GTK_BOX(box), inbound, FALSE, FALSE, 0);

  GtkWidget* outbound = gtk_frame_new("Outbound E-Mail");
  GtkWidget* grid2 = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid2), 8);
  gtk_container_set_border_width(GTK_CONTAINER(grid2), 6);
  gtk_grid_attach(GTK_GRID(grid2), BoldLabel("Scanning"), 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid2), ValueLine(kStatusScanning, 48), 1, 0, 1, 1);
  gtk_container_add(GTK_CONTAINER(outbound), grid2);
  gtk_box_pack_start(GTK_BOX(box), outbound, FALSE, FALSE, 0);
  return box;
}

}  // namespace

// False when GTK cannot start, for example with no display to open.
bool StatusWindowInitToolkit(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

// 1 when the window cannot be made or the worker thread cannot start, 0 otherwise.
int StatusWindowOpen(std::function<void()> worker) {
  gWin = new Window;
  gWin->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!gWin->window) {
    delete gWin;
    gWin = nullptr;
    MessageBoxShow("Toll Moor", "PM Error=1");
    return 1;
  }
  gtk_window_set_title(GTK_WINDOW(gWin->window), "Toll Moor");
  gtk_window_set_icon_name(GTK_WINDOW(gWin->window), "mail-send-receive");
  gtk_window_set_resizable(GTK_WINDOW(gWin->window), FALSE);
  // Shown behind other windows and without taking the focus.
  gtk_window_set_focus_on_map(GTK_WINDOW(gWin->window), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(gWin->window), FALSE);
  gtk_window_set_keep_below(GTK_WINDOW(gWin->window), TRUE);
  gWin->body = BuildBody();
  gtk_container_add(GTK_CONTAINER(gWin->window), gWin->body);
  g_signal_connect(gWin->window, "delete-event", G_CALLBACK(OnDelete), nullptr);
  g_signal_connect(gWin->window, "window-state-event", G_CALLBACK(OnWindowState), nullptr);
  gtk_widget_show_all(gWin->window);

  StatusSink sink;
  // May be called from any thread: the text moves into a heap LinePost that ApplyLine frees on the
  // window thread.
  sink.show = [](int id, std::string text) { g_idle_add(ApplyLine, new LinePost{id, std::move(text)}); };
  sink.messageBox = ShowMessageBox;
  StatusSetSink(std::move(sink));

  try {
    // Started after the sink is installed, so the worker's first status lines already reach the
    // window.
    gWin->worker = std::thread(std::move(worker));
  } catch (...) {
    return 1;
  }
  return 0;
}

// The quit is queued so gtk_main_quit runs on the loop's thread; it always returns true, to fit
// the worker's postQuit pointer.
bool StatusWindowPostQuit() {
  g_idle_add(
      [](gpointer) -> gboolean {
        if (gWin) gWin->quitRequested = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return true;
}

void StatusWindowRun() {
  if (gWin && !gWin->quitRequested) gtk_main();
}

void StatusWindowClose() {
  if (!gWin) return;
  // The worker is joined first, so no status call arrives after the sink is removed or the window
  // destroyed.
  if (gWin->worker.joinable()) gWin->worker.join();
  StatusSetSink({});
  gtk_widget_destroy(gWin->window);
  while (gtk_events_pending()) gtk_main_iteration();
  delete gWin;
  gWin = nullptr;
}

// Empty when the id has no line or the window is gone.
std::string StatusWindowLineText(int id) {
  std::string out;
  RunOnWindowThread([&] {
    if (!gWin) return;
    auto it = gWin->lines.find(id);
    if (it != gWin->lines.end()) out = gtk_label_get_text(GTK_LABEL(it->second));
  });
  return out;
}

bool StatusWindowIsShown() {
  bool shown = false;
  RunOnWindowThread([&] { shown = gWin && gtk_widget_get_visible(gWin->window); });
  return shown;
}

bool StatusWindowControlsShown() {
  bool shown = false;
  RunOnWindowThread([&] { shown = gWin && gtk_widget_get_visible(gWin->body); });
  return shown;
}

void StatusWindowRequestClose() {
  RunOnWindowThread([] {
    if (gWin) gtk_window_close(GTK_WINDOW(gWin->window));
  });
}

// The window state is changed on the window thread, and the controls are hidden or shown there as
// well.
void StatusWindowSetMinimised(bool minimised) {
  RunOnWindowThread([&] {
    if (!gWin) return;
    if (minimised)
      gtk_window_iconify(GTK_WINDOW(gWin->window));
    else
      gtk_window_deiconify(GTK_WINDOW(gWin->window));
    // Without a window manager no state change comes back: apply it as the
    // window manager's notice would.
    ControlsForState(minimised);
  });
}

}  // namespace tosser::run
