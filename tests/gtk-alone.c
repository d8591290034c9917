/* The long-run test's yardstick: Video Converter's window and messages in
 * plain GTK, with no conversion behind them. The same widgets, labelled the
 * same way, and at each press of Convert what the user sees of a run of the
 * test's four-run plan (success; failure before the marker; the marker, then
 * a failure; no marker), shown through one kept dialog for each message, as
 * the program shows them. What this heap grows by over many runs is GTK's
 * and its accessibility's own growth, measured beside the program's in the
 * same run. */
#include <gtk/gtk.h>

static GtkWidget* window;
static GtkWidget* convert_button;
static GtkWidget* progress_bar;
static unsigned runs;

static GtkWidget* labelled_entry(GtkWidget* grid, const char* text, int top)
{
    GtkWidget* label = gtk_label_new(text);
    gtk_grid_attach(GTK_GRID(grid), label, 0, top, 1, 1);
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_hexpand(entry, TRUE);
    gtk_grid_attach(GTK_GRID(grid), entry, 1, top, 1, 1);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
    return entry;
}

static void show_message(GtkMessageType type, const char* message)
{
    GtkWidget* dialog = g_object_get_data(G_OBJECT(window), message);
    if (dialog == NULL) {
        dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK,
                                        "%s", message);
        g_object_set_data(G_OBJECT(window), message, dialog);
    }
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_hide(dialog);
    g_signal_handlers_disconnect_by_data(dialog, atk_get_root());
}

static gboolean end_run(gpointer unused)
{
    (void)unused;
    const unsigned plan = runs++ % 4;
    const gboolean marker = plan == 0 || plan == 2;
    if (marker) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar), 1.0);
    }
    gtk_widget_set_sensitive(convert_button, TRUE);
    gtk_widget_grab_focus(convert_button);
    gtk_widget_set_can_focus(progress_bar, FALSE);
    if (plan == 0) {
        show_message(GTK_MESSAGE_INFO, "Video conversion completed successfully");
    } else {
        if (marker) {
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar), 0.0);
        }
        show_message(GTK_MESSAGE_ERROR, "Error occurred during video conversion");
    }
    return G_SOURCE_REMOVE;
}

static void on_convert_clicked(GtkWidget* button, gpointer unused)
{
    (void)unused;
    if (gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progress_bar)) != 0.0) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar), 0.0);
    }
    gtk_widget_set_can_focus(progress_bar, TRUE);
    gtk_widget_grab_focus(progress_bar);
    gtk_widget_set_sensitive(button, FALSE);
    g_idle_add(end_run, NULL);
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Video Converter");
    gtk_container_set_border_width(GTK_CONTAINER(window), 10);
    GtkWidget* grid = gtk_grid_new();
    gtk_container_add(GTK_CONTAINER(window), grid);
    labelled_entry(grid, "Input File:", 0);
    labelled_entry(grid, "Output File:", 1);
    convert_button = gtk_button_new_with_label("Convert");
    g_signal_connect(convert_button, "clicked", G_CALLBACK(on_convert_clicked), NULL);
    gtk_grid_attach(GTK_GRID(grid), convert_button, 0, 2, 2, 1);
    progress_bar = gtk_progress_bar_new();
    atk_object_set_name(gtk_widget_get_accessible(progress_bar), "Conversion progress");
    gtk_grid_attach(GTK_GRID(grid), progress_bar, 0, 3, 2, 1);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
