/* A pointer for tests on a Wayland compositor that has no input devices.

   It joins the compositor as a virtual pointer and then reads commands from
   standard input, one a line, in layout coordinates:
       move X Y WIDTH HEIGHT   the pointer to (X, Y) of a WIDTH x HEIGHT layout
       press, release, click   the left button
       middle                  a click of the middle button
   After each command it answers "done" on standard output once the compositor
   has taken the events, so the caller knows that they have arrived. It runs
   until standard input ends: a pointer that came and went with each click
   would lose its first click, while clients learn that the seat has one. */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "virtual-pointer-client.h"

static struct wl_seat* seat;
static struct zwlr_virtual_pointer_manager_v1* manager;

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version)
{
    (void)data;
    (void)version;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static uint32_t now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint32_t)(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

int main(void)
{
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "virtual-pointer: cannot connect to the Wayland compositor\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!manager) {
        fprintf(stderr,
                "virtual-pointer: the compositor offers no zwlr_virtual_pointer_manager_v1\n");
        return 1;
    }
    struct zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    if (wl_display_roundtrip(display) < 0) {
        fprintf(stderr, "virtual-pointer: the compositor refused the pointer\n");
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");

    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        unsigned x, y, width, height;
        uint32_t time = now_ms();
        int press = strcmp(line, "press\n") == 0 || strcmp(line, "click\n") == 0;
        int release = strcmp(line, "release\n") == 0 || strcmp(line, "click\n") == 0;
        int middle = strcmp(line, "middle\n") == 0;
        if (sscanf(line, "move %u %u %u %u", &x, &y, &width, &height) == 4) {
            zwlr_virtual_pointer_v1_motion_absolute(pointer, time, x, y, width, height);
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (middle) {
            zwlr_virtual_pointer_v1_button(pointer, time, BTN_MIDDLE,
                                           WL_POINTER_BUTTON_STATE_PRESSED);
            zwlr_virtual_pointer_v1_frame(pointer);
            zwlr_virtual_pointer_v1_button(pointer, time, BTN_MIDDLE,
                                           WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (!press && !release) {
            fprintf(stderr, "virtual-pointer: unknown command: %s", line);
            return 1;
        }
        if (press) {
            zwlr_virtual_pointer_v1_button(pointer, time, BTN_LEFT,
                                           WL_POINTER_BUTTON_STATE_PRESSED);
            zwlr_virtual_pointer_v1_frame(pointer);
        }
        if (release) {
            zwlr_virtual_pointer_v1_button(pointer, time, BTN_LEFT,
                                           WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(pointer);
        }
        if (wl_display_roundtrip(display) < 0) {
            fprintf(stderr, "virtual-pointer: lost the compositor\n");
            return 1;
        }
        printf("done\n");
    }
    wl_display_disconnect(display);
    return 0;
}
