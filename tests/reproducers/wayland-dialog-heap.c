/* Shows and destroys a parentless message dialog 300 times, as Video
   Converter does after each conversion, and prints the heap in use every 100.
   On Wayland the heap grows by some 230 KiB from the 200th to the 300th
   dialog, with or without the accessibility bridge (GTK 3.24.38 with sway 1.7,
   and GTK 3.24.49 with sway 1.10); on X it stays within 2 KiB. So the
   long-run test judges the heap on X only.

       cc -o dialogs wayland-dialog-heap.c $(pkg-config --cflags --libs gtk+-3.0)
       tests/headless --wayland ./dialogs; tests/headless --x11 ./dialogs */
#include <gtk/gtk.h>
#include <malloc.h>
#include <stdio.h>

static int shown = 0;

static gboolean wait_done(gpointer data)
{
    *(gboolean*)data = TRUE;
    return FALSE;
}

static void settle(int ms)
{
    gboolean done = FALSE;
    g_timeout_add(ms, wait_done, &done);
    while (!done)
        gtk_main_iteration();
}

static gboolean step(gpointer data)
{
    (void)data;
    GtkWidget* dialog =
        gtk_message_dialog_new(NULL, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                               "Video conversion completed successfully");
    gtk_widget_show(dialog);
    settle(30);
    gtk_widget_destroy(dialog);
    settle(10);
    if (++shown % 100 == 0) {
        struct mallinfo2 m = mallinfo2();
        printf("%d dialogs: %zu KiB in use\n", shown, m.uordblks / 1024);
        fflush(stdout);
    }
    if (shown == 300)
        gtk_main_quit();
    return shown < 300;
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(window);
    g_timeout_add(50, step, NULL);
    gtk_main();
    return 0;
}
