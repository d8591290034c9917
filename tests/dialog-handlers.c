/* Preloaded into the program by the long-run test to count what stays
 * connected to its message dialogs: each SIGUSR1 appends to the file named by
 * $DIALOG_HANDLERS_FILE one line for each message dialog, its address, the
 * number of handlers on its "destroy", the number of windows transient for
 * it and its text, then an empty line. Every handler is counted, whatever its
 * data, so that one added at each showing is seen however the program tries
 * to take it off. A window made transient for a dialog holds one handler on
 * the dialog's "destroy" while it stays so: GTK's tooltip window is made
 * transient for whichever toplevel the pointer was last in. */
#include "report-on-signal.h"

#include <gtk/gtk.h>

static guint destroy_handlers(GtkWidget* widget)
{
    /* A match finds one handler at a time: each is blocked once found, then
     * all are unblocked again. */
    const guint destroy = g_signal_lookup("destroy", GTK_TYPE_WIDGET);
    GArray* found = g_array_new(FALSE, FALSE, sizeof(gulong));
    gulong handler;
    while ((handler = g_signal_handler_find(widget, G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED,
                                            destroy, 0, NULL, NULL, NULL)) != 0) {
        g_signal_handler_block(widget, handler);
        g_array_append_val(found, handler);
    }
    for (guint i = 0; i < found->len; i++) {
        g_signal_handler_unblock(widget, g_array_index(found, gulong, i));
    }
    const guint count = found->len;
    g_array_free(found, TRUE);
    return count;
}

static guint windows_transient_for(GtkWidget* widget, GList* toplevels)
{
    guint count = 0;
    for (GList* item = toplevels; item != NULL; item = item->next) {
        if (gtk_window_get_transient_for(GTK_WINDOW(item->data)) == GTK_WINDOW(widget)) {
            count++;
        }
    }
    return count;
}

/* On the main thread, which owns every widget. */
static gboolean report(gpointer unused)
{
    (void)unused;
    GString* lines = g_string_new(NULL);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != NULL; item = item->next) {
        if (!GTK_IS_MESSAGE_DIALOG(item->data)) {
            continue;
        }
        gchar* text = NULL;
        g_object_get(item->data, "text", &text, NULL);
        g_string_append_printf(lines, "%p %u %u %s\n", item->data,
                               destroy_handlers(GTK_WIDGET(item->data)),
                               windows_transient_for(GTK_WIDGET(item->data), toplevels), text);
        g_free(text);
    }
    g_list_free(toplevels);
    g_string_append_c(lines, '\n');
    if (write(report_file, lines->str, lines->len) != (ssize_t)lines->len) {
        g_warning("could not write the dialogs' handlers");
    }
    g_string_free(lines, TRUE);
    return G_SOURCE_REMOVE;
}

/* GTK's widgets belong to the main thread: the count waits for its loop. */
static int queue_report(void)
{
    g_idle_add(report, NULL);
    return 1;
}

__attribute__((constructor)) static void start(void)
{
    report_on_signal("DIALOG_HANDLERS_FILE", SIGUSR1, queue_report);
}
