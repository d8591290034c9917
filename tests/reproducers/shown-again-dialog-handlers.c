/* Shows and hides one message dialog 600 times, as Video Converter shows each
   of its messages again, and prints every 100 the handlers on the dialog's
   "destroy" and the heap in use. GTK's accessibility adds one such handler
   at every showing and keeps it till the dialog is destroyed: 600 handlers,
   and the heap some 0.2 KiB larger at each showing (GTK 3.24.38 under mutter
   43 on X, with or without the accessibility bridge). With "remove" as its
   argument the program takes the accessibility's handler off after each
   hiding, as Video Converter does, and both stay put.

       cc -o shown-again shown-again-dialog-handlers.c $(pkg-config --cflags --libs gtk+-3.0)
       tests/headless --x11 ./shown-again; tests/headless --x11 ./shown-again remove */
#include <gtk/gtk.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>

static GtkWidget* dialog;
static gboolean remove_handler;

static gboolean answer(gpointer data)
{
    (void)data;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return FALSE;
}

static guint destroy_handlers(void)
{
    guint destroy = g_signal_lookup("destroy", GTK_TYPE_WIDGET);
    GArray* blocked = g_array_new(FALSE, FALSE, sizeof(gulong));
    gulong handler;
    while ((handler = g_signal_handler_find(dialog, G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED,
                                            destroy, 0, NULL, NULL, NULL)) != 0) {
        g_signal_handler_block(dialog, handler);
        g_array_append_val(blocked, handler);
    }
    for (guint i = 0; i < blocked->len; i++)
        g_signal_handler_unblock(dialog, g_array_index(blocked, gulong, i));
    guint count = blocked->len;
    g_array_free(blocked, TRUE);
    return count;
}

static gboolean run(gpointer data)
{
    (void)data;
    for (int shown = 1; shown <= 600; shown++) {
        g_timeout_add(5, answer, NULL);
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_hide(dialog);
        if (remove_handler)
            g_signal_handlers_disconnect_by_data(dialog, atk_get_root());
        if (shown % 100 == 0) {
            struct mallinfo2 m = mallinfo2();
            printf("%d showings: %u destroy handlers, %zu KiB in use\n", shown, destroy_handlers(),
                   (m.uordblks + m.hblkhd) / 1024);
            fflush(stdout);
        }
    }
    gtk_main_quit();
    return FALSE;
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    remove_handler = argc > 1 && strcmp(argv[1], "remove") == 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(window);
    dialog =
        gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", "Video conversion completed successfully");
    g_timeout_add(500, run, NULL);
    gtk_main();
    return 0;
}
