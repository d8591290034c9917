// Video Converter: turns one video file into an editing-friendly intermediate
// (DNxHR HQ, 8-bit 4:2:2, with ALAC audio) by running ffmpeg.
//
// Two threads. The main thread runs the GTK main loop and owns every widget.
// A worker thread exists only while a conversion runs; it never touches a
// widget and reports back only through callbacks queued with
// gdk_threads_add_idle, which run on the main thread in the order queued.
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

class VideoConverter {
public:
    VideoConverter();
    void create_window();

private:
    // Written by the main thread only while no worker runs, read by the worker
    // once at its start, so they need no lock.
    std::string input_file;
    std::string output_file;
    // Set by the main thread and cleared by the worker on its own thread, so
    // it is atomic; its stores are sequentially consistent.
    std::atomic<bool> conversion_in_progress;
    GtkWidget* window = nullptr;
    GtkWidget* input_entry = nullptr;
    GtkWidget* output_entry = nullptr;
    GtkWidget* convert_button = nullptr;
    GtkWidget* progress_bar = nullptr;
    // The window that owns the message dialogs, for the static dialog helper.
    // A weak pointer: GTK clears it when the window is destroyed, so no dialog
    // is ever shown for a window that is gone.
    static GtkWindow* dialog_parent;

    static void on_convert_clicked(GtkWidget* widget, gpointer data);
    static void on_window_destroy(GtkWidget* widget, gpointer data);
    void start_conversion();
    void convert();
    static gboolean update_progress_wrapper(gpointer data);
    static gboolean show_error_wrapper(gpointer data);
    static gboolean show_success_wrapper(gpointer data);
    static void show_message_dialog(GtkMessageType type, const char* message);
    static void forget_shown_dialog(GtkWidget* dialog);
    void show_error(const char* message);
    void enable_convert();
};

int main(int argc, char** argv)
{
    // The window's class (and on Wayland its application ID) comes from the
    // program's name; making it the application ID lets desktops match the
    // window to the installed desktop entry and icon.
    g_set_prgname(APP_ID);
    gtk_init(&argc, &argv);
    // Never freed: a worker still running when the window is closed keeps
    // using the object until the process ends. The static keeps it reachable,
    // so leak checkers do not mistake it for a leak.
    static auto* const converter = new VideoConverter();
    converter->create_window();
    gtk_main();
    return 0;
}

GtkWindow* VideoConverter::dialog_parent = nullptr;

VideoConverter::VideoConverter() : conversion_in_progress(false) {}

void VideoConverter::create_window()
{
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Video Converter");
    gtk_container_set_border_width(GTK_CONTAINER(window), 10);

    GtkWidget* grid = gtk_grid_new();
    gtk_container_add(GTK_CONTAINER(window), grid);

    GtkWidget* input_label = gtk_label_new("Input File:");
    gtk_grid_attach(GTK_GRID(grid), input_label, 0, 0, 1, 1);
    input_entry = gtk_entry_new();
    // The entries take the width a maximised or tiled window gives, and the
    // button and bar below, which span both columns, grow with them.
    gtk_widget_set_hexpand(input_entry, TRUE);
    gtk_grid_attach(GTK_GRID(grid), input_entry, 1, 0, 1, 1);
    // Without an underline in the text this adds no shortcut; it only tells
    // screen readers which label names the entry.
    gtk_label_set_mnemonic_widget(GTK_LABEL(input_label), input_entry);

    GtkWidget* output_label = gtk_label_new("Output File:");
    gtk_grid_attach(GTK_GRID(grid), output_label, 0, 1, 1, 1);
    output_entry = gtk_entry_new();
    gtk_widget_set_hexpand(output_entry, TRUE);
    gtk_grid_attach(GTK_GRID(grid), output_entry, 1, 1, 1, 1);
    gtk_label_set_mnemonic_widget(GTK_LABEL(output_label), output_entry);

    convert_button = gtk_button_new_with_label("Convert");
    g_signal_connect_data(convert_button, "clicked", G_CALLBACK(on_convert_clicked), this, nullptr,
                          GConnectFlags(0));
    gtk_grid_attach(GTK_GRID(grid), convert_button, 0, 2, 2, 1);

    progress_bar = gtk_progress_bar_new();
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar), 0.0);
    // Nothing on screen names the bar; a screen reader would announce only a
    // bare percentage.
    atk_object_set_name(gtk_widget_get_accessible(progress_bar), "Conversion progress");
    gtk_grid_attach(GTK_GRID(grid), progress_bar, 0, 3, 2, 1);

    g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroy), nullptr, nullptr,
                          GConnectFlags(0));
    // A dialog without a parent is a window of its own to the window manager:
    // it opens away from this one, and a click here takes the keyboard from it
    // while this window ignores every key.
    dialog_parent = GTK_WINDOW(window);
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&dialog_parent));

    gtk_widget_show_all(window);
}

void VideoConverter::on_convert_clicked(GtkWidget* /*widget*/, gpointer data)
{
    auto* converter = static_cast<VideoConverter*>(data);
    converter->start_conversion();
}

void VideoConverter::on_window_destroy(GtkWidget* /*widget*/, gpointer /*data*/)
{
    gtk_main_quit();
}

void VideoConverter::start_conversion()
{
    if (conversion_in_progress) {
        show_error("Conversion already in progress");
        return;
    }

    input_file = gtk_entry_get_text(GTK_ENTRY(input_entry));
    output_file = gtk_entry_get_text(GTK_ENTRY(output_entry));
    if (input_file.empty() || output_file.empty()) {
        show_error("Please enter both input and output file names");
        return;
    }

    conversion_in_progress = true;
    // Setting the bar announces its value even when it stays at 0, and a
    // screen reader would say "0 percent" twice as the bar takes the focus.
    if (gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progress_bar)) != 0.0) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar), 0.0);
    }
    // An insensitive button drops the focus and a screen reader would hear
    // nothing of the run, so the bar holds it, and only while a run lasts.
    if (gtk_window_get_focus(GTK_WINDOW(window)) == convert_button) {
        gtk_widget_set_can_focus(progress_bar, TRUE);
        gtk_widget_grab_focus(progress_bar);
    }
    gtk_widget_set_sensitive(convert_button, FALSE);

    try {
        std::thread conversion_thread(&VideoConverter::convert, this);
        conversion_thread.detach();
    } catch (const std::system_error&) {
        // No worker will ever clear the busy state, so undo it here or the
        // window could never start another conversion.
        conversion_in_progress = false;
        enable_convert();
        show_error("Failed to start FFmpeg process");
    }
}

namespace {

// The schemes that FFmpeg takes a name beginning "scheme:" for: its
// protocols, as `ffmpeg -protocols` lists them in any of its releases, and
// the RTSP and SAP streams that its demuxers know by the name alone.
using namespace std::string_view_literals;
constexpr std::array ffmpeg_schemes{
    "amqp"sv,       "android_content"sv,
    "async"sv,      "bluray"sv,
    "cache"sv,      "concat"sv,
    "concatf"sv,    "crypto"sv,
    "data"sv,       "dtls"sv,
    "fd"sv,         "ffrtmpcrypt"sv,
    "ffrtmphttp"sv, "file"sv,
    "ftp"sv,        "gopher"sv,
    "gophers"sv,    "hls"sv,
    "http"sv,       "httpproxy"sv,
    "https"sv,      "icecast"sv,
    "ipfs"sv,       "ipns"sv,
    "md5"sv,        "mmsh"sv,
    "mmst"sv,       "pipe"sv,
    "prompeg"sv,    "rist"sv,
    "rtmp"sv,       "rtmpe"sv,
    "rtmps"sv,      "rtmpt"sv,
    "rtmpte"sv,     "rtmpts"sv,
    "rtp"sv,        "rtsp"sv,
    "rtsps"sv,      "sap"sv,
    "satip"sv,      "sctp"sv,
    "sftp"sv,       "shared"sv,
    "smb"sv,        "srt"sv,
    "srtp"sv,       "subfile"sv,
    "tcp"sv,        "tee"sv,
    "tls"sv,        "udp"sv,
    "udplite"sv,    "unix"sv,
    "zmq"sv,
};

// Whether FFmpeg would take `name` for a URL and fail to find its protocol:
// it reads letters, digits, "+", "-" and "." up to a colon as a scheme, and a
// scheme "outer+inner" by its outer part too.
bool has_unknown_scheme(std::string_view name)
{
    const size_t colon =
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    if (colon == std::string_view::npos || name[colon] != ':') {
        return false;
    }
    const std::string_view scheme = name.substr(0, colon);
    const std::string_view outer = scheme.substr(0, scheme.find('+'));
    return std::none_of(ffmpeg_schemes.begin(), ffmpeg_schemes.end(),
                        [&](std::string_view known) { return scheme == known || outer == known; });
}

// The name FFmpeg must be given to open the file that `name` names from the
// current folder: a name beginning with "-" would be an option to it, and
// "take:1.mp4" a URL of a protocol it lacks, so each goes as "./" and the name.
// Every other name, URLs included, goes as typed.
std::string as_ffmpeg_file(const std::string& name)
{
    return name.compare(0, 1, "-") == 0 || has_unknown_scheme(name) ? "./" + name : name;
}

// One word for the shell, which reaches ffmpeg byte for byte.
std::string shell_word(const std::string& word)
{
    gchar* quoted = g_shell_quote(word.c_str());
    std::string quoted_word = quoted;
    g_free(quoted);
    return quoted_word;
}

// Reads at most buffer.size() - 1 bytes; 0 means end of file or an error, and
// either ends the reading. It reads the descriptor, not the stream: a thread
// blocked in a stream read holds the stream's lock, which exit takes from
// glibc 2.39 on, so closing the window while ffmpeg is silent would hang.
template <size_t size> size_t read_some(FILE* stream, std::array<char, size>& buffer)
{
    ssize_t length = 0;
    do {
        length = read(fileno(stream), buffer.data(), size - 1);
    } while (length < 0 && errno == EINTR);
    return length > 0 ? static_cast<size_t>(length) : 0;
}

} // namespace

void VideoConverter::convert()
{
    const std::string command = "ffmpeg -i " + shell_word(as_ffmpeg_file(input_file)) +
                                " -c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p -c:a alac " +
                                shell_word(as_ffmpeg_file(output_file)) +
                                " -progress pipe:1 </dev/null";

    // Both are only ever queued with the object as their data.
    const GSourceFunc enable_button_wrapper = [](gpointer data) -> gboolean {
        static_cast<VideoConverter*>(data)->enable_convert();
        return FALSE;
    };
    const GSourceFunc empty_bar_wrapper = [](gpointer data) -> gboolean {
        auto* converter = static_cast<VideoConverter*>(data);
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(converter->progress_bar), 0.0);
        return FALSE;
    };

    // Running ffmpeg through the shell is the job; both names are quoted.
    // Given the terminal as its standard input, ffmpeg would ask there before
    // overwriting, take "q" as a command, and stop a background start by
    // changing the terminal's settings.
    FILE* pipe = popen(command.c_str(), "r"); // NOLINT(cert-env33-c)
    if (pipe == nullptr) {
        gdk_threads_add_idle(show_error_wrapper,
                             const_cast<char*>("Failed to start FFmpeg process"));
        conversion_in_progress = false;
        gdk_threads_add_idle(enable_button_wrapper, this);
        return;
    }

    // The marker may be split across two reads, so each search covers the new
    // bytes plus the few before them that could begin a marker; only that tail
    // is kept, which bounds memory and keeps the work linear in the output.
    static constexpr std::string_view marker = "progress=end";
    std::array<char, 128> buffer{};
    std::string result;
    result.reserve(buffer.size() + marker.size());
    bool marker_seen = false;
    while (const size_t length = read_some(pipe, buffer)) {
        result.append(buffer.data(), length);
        if (result.find(marker) != std::string::npos) {
            marker_seen = true;
            gdk_threads_add_idle(update_progress_wrapper, this);
            break;
        }
        if (result.size() >= marker.size()) {
            result.erase(0, result.size() - (marker.size() - 1));
        }
    }

    const int status = pclose(pipe);
    conversion_in_progress = false;
    if (!marker_seen) {
        gdk_threads_add_idle(enable_button_wrapper, this);
    }
    // Some ffmpeg versions exit with status 0 when they refuse to start, for
    // instance rather than overwrite an existing file; only a job that ffmpeg
    // reported as finished counts.
    if (marker_seen && status == 0) {
        gdk_threads_add_idle(show_success_wrapper,
                             const_cast<char*>("Video conversion completed successfully"));
    } else {
        // ffmpeg can report the end of its work and then fail; a full bar
        // beside the error would read as a finished file.
        if (marker_seen) {
            gdk_threads_add_idle(empty_bar_wrapper, this);
        }
        gdk_threads_add_idle(show_error_wrapper,
                             const_cast<char*>("Error occurred during video conversion"));
    }
}

// Each main-loop callback returns FALSE so that it runs once and is removed.
gboolean VideoConverter::update_progress_wrapper(gpointer data)
{
    auto* converter = static_cast<VideoConverter*>(data);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(converter->progress_bar), 1.0);
    converter->enable_convert();
    return FALSE;
}

// The focus goes back to Convert from the bar, where the run put it, so a
// keyboard user can go on at once; moved elsewhere during the run, it stays.
// Under a message dialog the grab takes effect once the dialog is gone.
void VideoConverter::enable_convert()
{
    gtk_widget_set_sensitive(convert_button, TRUE);
    const GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (focus == progress_bar || focus == nullptr) {
        gtk_widget_grab_focus(convert_button);
    }
    gtk_widget_set_can_focus(progress_bar, FALSE);
}

gboolean VideoConverter::show_error_wrapper(gpointer data)
{
    const auto* message = static_cast<const char*>(data);
    show_message_dialog(GTK_MESSAGE_ERROR, message);
    return FALSE;
}

gboolean VideoConverter::show_success_wrapper(gpointer data)
{
    const auto* message = static_cast<const char*>(data);
    show_message_dialog(GTK_MESSAGE_INFO, message);
    return FALSE;
}

void VideoConverter::show_message_dialog(GtkMessageType type, const char* message)
{
    if (dialog_parent == nullptr) {
        // The window is gone and the program is ending: nobody is left to tell.
        return;
    }
    // The window owns one dialog for each of the program's fixed messages,
    // made at its first showing, hidden between showings and destroyed with
    // the window. A dialog destroyed after each showing would be read wrongly
    // by Orca 48 (Debian 13): it remembers the accessibles that it saw
    // destroyed by their address for a minute, and takes the parts of the
    // next dialog that reuse one of those addresses for gone, reading
    // "Error" without the message. Once no release ships Orca 48, a dialog
    // could again be destroyed after each showing, if the screen reader's
    // tests agree. A dialog only ever shows its own text.
    auto* dialog = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(dialog_parent), message));
    if (dialog == nullptr) {
        // "%s" so that a message is shown verbatim, percent signs included.
        dialog = gtk_message_dialog_new(dialog_parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                        message);
        g_object_set_data_full(G_OBJECT(dialog_parent), message, dialog,
                               [](gpointer data) { gtk_widget_destroy(GTK_WIDGET(data)); });
    } else if (gtk_widget_get_visible(dialog) != FALSE) {
        // The same message is on screen already.
        return;
    }
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_hide(dialog);
    forget_shown_dialog(dialog);
}

// GTK's accessibility connects a handler to a toplevel's "destroy" each time
// the toplevel is shown, with the accessibility's root as its data, and keeps
// it when the toplevel is hidden (GTK 3.24.38 to 3.24.52, Debian 12 to testing):
// left in place, one more would pile up with every message shown again. Once
// the dialog is hidden the handler has nothing left to do. Exactly one goes at
// each hiding; a GTK that connects it once, or takes it off itself, removes
// nothing here, and the warning says that this can go.
void VideoConverter::forget_shown_dialog(GtkWidget* dialog)
{
    const guint removed = g_signal_handlers_disconnect_by_data(dialog, atk_get_root());
    if (removed != 1) {
        g_warning("took %u of GTK's accessibility handlers off a hidden message dialog, not 1",
                  removed);
    }
}

// A member, though it needs nothing of the object, so that every refusal
// reads as the window's own. A refusal answers Convert's "clicked", which a
// screen reader emits through the button's accessible action when a braille
// display's routing key presses it: the message's own main loop, run from the
// handler, would keep that call from returning until the message is
// dismissed, and the screen reader, waiting on it, could not present the
// message. So the message runs once the handler has returned.
// cppcheck-suppress functionStatic
void VideoConverter::show_error(const char* message)
{
    gdk_threads_add_idle(show_error_wrapper, const_cast<char*>(message));
}
