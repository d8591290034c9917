/* What a wlroots compositor with no IPC of its own (labwc) tells a client of
   its windows, for the tests: its window list (wlr-foreign-toplevel), and
   where its pointer is, read from a transparent layer over the whole screen
   that is put up only while the pointer is looked for.

   It reads commands from standard input, one a line, and ends each answer
   with "done" once the compositor has answered a round trip after them:
       list          a line "window ID ACTIVE PARENT\tAPP_ID\tTITLE" for each
                     window (PARENT is 0 for none, ACTIVE 1 or 0)
       activate ID   asks the compositor to activate window ID, as a task bar does
       close ID      asks it to close window ID, as a task bar does
       cover         puts the layer up over the screen: "size WIDTH HEIGHT"
       pointer       "pointer X Y N": where the pointer is on the layer, and
                     how many times it has been seen to move there
       uncover       takes the layer away
       sync          only the round trip */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "window-list-client.h"

/* Keeps a running picture of the compositor's windows and pointer from Wayland events, and prints
   parts of it on request. Listener callbacks do the writing: each toplevel handle carries its own
   struct window as user data, while the seat's pointer and the layer write to file-wide variables.
   Callbacks run only while main or cover dispatches events, on the one thread, so nothing is
   locked. For each command main sends the requests, makes a round trip that lets the callbacks
   catch up, and only then prints the state. The globals must be bound by a first round trip before
   any command can be served. */
enum { ACTIVATED = 2 }; /* zwlr_foreign_toplevel_handle_v1's state "activated" */

/* One entry of the windows list. It owns title and app_id as heap copies, while parent borrows
   another entry. An entry stays in the list after its window closes, marked by closed, so anything
   that walks the list has to skip such entries. */
struct window {
    struct zwlr_foreign_toplevel_handle_v1* handle;
    unsigned id;
    char* title;
    char* app_id;
    int active;
    struct window* parent;
    int closed;
    struct window* next;
};

static struct wl_seat* seat;
static struct wl_shm* shm;
static struct wl_compositor* compositor;
static struct zwlr_foreign_toplevel_manager_v1* manager;
static struct zwlr_layer_shell_v1* layer_shell;
static struct window* windows;
/* Starts at 1 because list prints 0 for a window without a parent. */
static unsigned next_id = 1;

static struct wl_pointer* pointer;
static struct wl_surface* layer;
static struct zwlr_layer_surface_v1* layer_surface;
static struct wl_buffer* buffer;
/* The size comes from the compositor's configure event; configured tells cover that it has
   arrived. */
static unsigned layer_width, layer_height, configured;
static double pointer_x, pointer_y;
/* Grows over the whole run and is not reset by uncover, so a caller detects a new movement by
   comparing two answers. */
static unsigned pointer_moves;

/* Does not return, so callers go on without handling the failure themselves. */
static void fail(const char* what)
{
    fprintf(stderr, "window-list: %s\n", what);
    exit(1);
}

/* Takes a copy, since the string passed to a listener belongs to the event and is gone after the
   callback. The old text must be heap memory or NULL, because it is freed here. */
static void replace(char** text, const char* with)
{
    free(*text);
    *text = strdup(with);
}

static void on_title(void* data, struct zwlr_foreign_toplevel_handle_v1* handle, const char* title)
{
    (void)handle;
    replace(&((struct window*)data)->title, title);
}

static void on_app_id(void* data, struct zwlr_foreign_toplevel_handle_v1* handle,
                      const char* app_id)
{
    (void)handle;
    replace(&((struct window*)data)->app_id, app_id);
}

static void on_output(void* data, struct zwlr_foreign_toplevel_handle_v1* handle,
                      struct wl_output* output)
{
    (void)data;
    (void)handle;
    (void)output;
}

static void on_state(void* data, struct zwlr_foreign_toplevel_handle_v1* handle,
                     struct wl_array* states)
{
    (void)handle;
    struct window* window = data;
    /* Each state event carries the full set of states, so the flag is cleared first: an array of 1
       and 2 leaves active at 1, and a later array of just 1 turns it back to 0. */
    window->active = 0;
    uint32_t* state;
    wl_array_for_each(state, states) if (*state == ACTIVATED) window->active = 1;
}

static void on_done(void* data, struct zwlr_foreign_toplevel_handle_v1* handle)
{
    (void)data;
    (void)handle;
}

/* Marks the entry instead of freeing it, and clears the parent of any window that pointed to it,
   so that list prints 0 for those and not the ID of a closed window. The handle is destroyed here,
   which is why find must not return a closed entry: activate and close would use a dead handle. */
static void on_closed(void* data, struct zwlr_foreign_toplevel_handle_v1* handle)
{
    struct window* window = data;
    window->closed = 1;
    for (struct window* other = windows; other; other = other->next)
        if (other->parent == window)
            other->parent = NULL;
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

static void on_parent(void* data, struct zwlr_foreign_toplevel_handle_v1* handle,
                      struct zwlr_foreign_toplevel_handle_v1* parent)
{
    (void)handle;
    ((struct window*)data)->parent =
        parent ? zwlr_foreign_toplevel_handle_v1_get_user_data(parent) : NULL;
}

/* The order is that of the events in the protocol. on_output stands twice because entering and
   leaving an output are separate events with the same arguments, both ignored. */
static const struct zwlr_foreign_toplevel_handle_v1_listener window_listener = {
    on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed, on_parent};

static void on_toplevel(void* data, struct zwlr_foreign_toplevel_manager_v1* manager,
                        struct zwlr_foreign_toplevel_handle_v1* handle)
{
    (void)data;
    (void)manager;
    /* Zeroed memory gives a window that is inactive, open and without a parent until events say
       otherwise. */
    struct window* window = calloc(1, sizeof *window);
    if (!window)
        fail("out of memory");
    window->handle = handle;
    window->id = next_id++;
    /* Empty strings rather than NULL, so that list can print the window even before its title or
       app ID has arrived. */
    window->title = strdup("");
    window->app_id = strdup("");
    /* New windows go to the front, so list prints the latest first. */
    window->next = windows;
    windows = window;
    /* Also stores window as the handle's user data, which is where on_parent finds the entry of a
       parent handle. */
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &window_listener, window);
}

static void on_finished(void* data, struct zwlr_foreign_toplevel_manager_v1* manager)
{
    (void)data;
    (void)manager;
}

static const struct zwlr_foreign_toplevel_manager_v1_listener manager_listener = {on_toplevel,
                                                                                  on_finished};

/* Entering counts as a movement: when the layer appears under a resting pointer, this event alone
   gives the position. Coordinates are relative to the layer and in fixed point with 256 steps to
   the unit, so a raw 2624 becomes 10.25. */
static void on_enter(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* surface,
                     wl_fixed_t x, wl_fixed_t y)
{
    (void)data;
    (void)p;
    (void)serial;
    if (surface && surface == layer) {
        pointer_x = wl_fixed_to_double(x);
        pointer_y = wl_fixed_to_double(y);
        pointer_moves++;
    }
}

static void on_leave(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* surface)
{
    (void)data;
    (void)p;
    (void)serial;
    (void)surface;
}

static void on_motion(void* data, struct wl_pointer* p, uint32_t time, wl_fixed_t x, wl_fixed_t y)
{
    (void)data;
    (void)p;
    (void)time;
    pointer_x = wl_fixed_to_double(x);
    pointer_y = wl_fixed_to_double(y);
    pointer_moves++;
}

static void on_button(void* data, struct wl_pointer* p, uint32_t serial, uint32_t time,
                      uint32_t button, uint32_t state)
{
    (void)data;
    (void)p;
    (void)serial;
    (void)time;
    (void)button;
    (void)state;
}

static void on_axis(void* data, struct wl_pointer* p, uint32_t time, uint32_t axis,
                    wl_fixed_t value)
{
    (void)data;
    (void)p;
    (void)time;
    (void)axis;
    (void)value;
}

/* The seat is bound at version 1, so pointer events added in later versions are not sent and their
   members can stay NULL. */
static const struct wl_pointer_listener pointer_listener = {.enter = on_enter,
                                                            .leave = on_leave,
                                                            .motion = on_motion,
                                                            .button = on_button,
                                                            .axis = on_axis};

static void on_capabilities(void* data, struct wl_seat* s, uint32_t capabilities)
{
    (void)data;
    /* Capabilities are announced again whenever they change, so a pointer that joins the seat
       later is still picked up, and the check on pointer keeps a second announcement from adding a
       second one. */
    if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
        pointer = wl_seat_get_pointer(s);
        wl_pointer_add_listener(pointer, &pointer_listener, NULL);
    }
}

static const struct wl_seat_listener seat_listener = {.capabilities = on_capabilities};

static void on_configure(void* data, struct zwlr_layer_surface_v1* surface, uint32_t serial,
                         uint32_t width, uint32_t height)
{
    (void)data;
    /* The configure has to be acknowledged before cover commits a buffer, or the compositor treats
       that commit as a protocol error. */
    zwlr_layer_surface_v1_ack_configure(surface, serial);
    layer_width = width;
    layer_height = height;
    configured = 1;
}

static void on_layer_closed(void* data, struct zwlr_layer_surface_v1* surface)
{
    (void)data;
    (void)surface;
    fail("the compositor closed the layer");
}

static const struct zwlr_layer_surface_v1_listener layer_listener = {on_configure, on_layer_closed};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version)
{
    (void)data;
    /* Only the first seat is used. Its listener is added at once, so that the capabilities sent
       after binding are not missed. */
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
        wl_seat_add_listener(seat, &seat_listener, NULL);
    } else if (strcmp(interface, wl_shm_interface.name) == 0)
        shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    else if (strcmp(interface, wl_compositor_interface.name) == 0)
        compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 1);
    else if (strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0)
        layer_shell = wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1);
    else if (strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 &&
             version >= 3)
        manager = wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, 3);
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static struct window* find(unsigned id)
{
    for (struct window* window = windows; window; window = window->next)
        if (window->id == id && !window->closed)
            return window;
    return NULL;
}

/* Follows the order the layer shell demands: set up the surface, commit it without a buffer, wait
   for the configure, then attach a buffer of the given size. No input region is set, so the whole
   surface receives the pointer although it is transparent. A second cover does nothing and prints
   no size. */
static void cover(struct wl_display* display)
{
    if (layer)
        return;
    layer = wl_compositor_create_surface(compositor);
    enum { OVERLAY = 3, ALL_EDGES = 15 };
    layer_surface = zwlr_layer_shell_v1_get_layer_surface(layer_shell, layer, NULL, OVERLAY,
                                                          "video-converter-tests");
    zwlr_layer_surface_v1_add_listener(layer_surface, &layer_listener, NULL);
    /* The edges are bits, 1 + 2 + 4 + 8 = 15. Anchored to all four with no size requested, the
       layer is given its width and height by the compositor. */
    zwlr_layer_surface_v1_set_anchor(layer_surface, ALL_EDGES);
    /* With -1 the layer ignores the space that panels reserve and reaches under them, so its
       coordinates begin at the screen's corner. */
    zwlr_layer_surface_v1_set_exclusive_zone(layer_surface, -1);
    configured = 0;
    wl_surface_commit(layer);
    while (!configured)
        if (wl_display_dispatch(display) < 0)
            fail("lost the compositor");
    /* Fully transparent: nothing of the screen changes under it. */
    size_t stride = (size_t)layer_width * 4, size = stride * layer_height;
    /* ftruncate fills the new file with zeros, and zero in ARGB8888 is a pixel with no opacity, so
       nothing needs drawing. A 1280 x 720 layer has a stride of 5120 bytes and a size of 3686400. */
    int fd = memfd_create("window-list", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)size) < 0)
        fail("cannot make the layer's buffer");
    struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
    buffer = wl_shm_pool_create_buffer(pool, 0, (int32_t)layer_width, (int32_t)layer_height,
                                       (int32_t)stride, WL_SHM_FORMAT_ARGB8888);
    /* The buffer keeps the pool's memory alive, and libwayland duplicated the descriptor when the
       request was made, so both can go now. */
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_surface_attach(layer, buffer, 0, 0);
    wl_surface_commit(layer);
    printf("size %u %u\n", layer_width, layer_height);
}

static void uncover(void)
{
    if (!layer)
        return;
    /* The layer role is destroyed before the surface that carries it. Setting layer to NULL
       afterwards lets a later cover build a new one. */
    zwlr_layer_surface_v1_destroy(layer_surface);
    wl_surface_destroy(layer);
    wl_buffer_destroy(buffer);
    layer = NULL;
}

int main(void)
{
    struct wl_display* display = wl_display_connect(NULL);
    if (!display)
        fail("cannot connect to the Wayland compositor");
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!manager)
        fail("the compositor offers no zwlr_foreign_toplevel_manager_v1 of version 3");
    if (!layer_shell || !compositor || !shm || !seat)
        fail("the compositor offers no zwlr_layer_shell_v1, wl_compositor, wl_shm or wl_seat");
    zwlr_foreign_toplevel_manager_v1_add_listener(manager, &manager_listener, NULL);
    /* Brings in the windows that are already open, before the caller is told "ready". */
    wl_display_roundtrip(display);
    /* Standard output to a pipe would otherwise be held back in a full buffer while the caller
       waits for "done". */
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");

    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        unsigned id;
        struct window* window = NULL;
        if (sscanf(line, "activate %u", &id) == 1 || sscanf(line, "close %u", &id) == 1) {
            window = find(id);
            if (!window) {
                /* An unknown or closed ID is reported but does not end the program; "done" still
                   follows. */
                printf("no window %u\n", id);
            } else if (line[0] == 'a') {
                zwlr_foreign_toplevel_handle_v1_activate(window->handle, seat);
            } else {
                zwlr_foreign_toplevel_handle_v1_close(window->handle);
            }
        } else if (strcmp(line, "cover\n") == 0) {
            cover(display);
        } else if (strcmp(line, "uncover\n") == 0) {
            uncover();
        } else if (strcmp(line, "list\n") != 0 && strcmp(line, "pointer\n") != 0 &&
                   strcmp(line, "sync\n") != 0) {
            fprintf(stderr, "window-list: unknown command: %s", line);
            return 1;
        }
        /* Sends the command's requests and handles the events that come before the reply, so list
           and pointer below print fresh state. A window asked to close may still be listed, since
           its program decides when to go. */
        if (wl_display_roundtrip(display) < 0)
            fail("lost the compositor");
        if (strcmp(line, "list\n") == 0) {
            for (window = windows; window; window = window->next)
                if (!window->closed)
                    printf("window %u %d %u\t%s\t%s\n", window->id, window->active,
                           window->parent ? window->parent->id : 0, window->app_id, window->title);
        } else if (strcmp(line, "pointer\n") == 0) {
            printf("pointer %.0f %.0f %u\n", pointer_x, pointer_y, pointer_moves);
        }
        printf("done\n");
    }
    wl_display_disconnect(display);
    return 0;
}
