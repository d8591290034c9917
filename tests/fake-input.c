/* Keys and a pointer for tests on KWin's Wayland session, which has no input
   devices when it runs headless and offers no virtual keyboard or pointer of
   the wlroots kind, only its own fake input (org_kde_kwin_fake_input, offered
   when KWIN_WAYLAND_NO_PERMISSION_CHECKS=1).

   It reads commands from standard input, one a line, in the compositor's
   global coordinates:
       move X Y      the pointer to (X, Y)
       press, release, click   the left button
       key NAME      one key pressed and released: an X keysym name ("Tab",
                     "Return") or one character in UTF-8
       down NAME, up NAME   a key held down or let go, for Alt+F4 and the like
   After each command it answers "done" on standard output once the compositor
   has taken the events. It runs until standard input ends: a device that came
   and went with each key would lose its first key, while clients take in that
   the seat has a keyboard. */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "fake-input-client.h"

/* xkb numbers keys 8 above the kernel's codes. */
#define EVDEV_OFFSET 8

static struct wl_seat* seat;
static struct org_kde_kwin_fake_input* fake;
static struct xkb_context* context;
static struct xkb_keymap* keymap;

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version)
{
    (void)data;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    else if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

/* The compositor's own keymap, which turns the codes sent into keysyms. */
static void on_keymap(void* data, struct wl_keyboard* keyboard, uint32_t format, int32_t fd,
                      uint32_t size)
{
    (void)data;
    (void)keyboard;
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && !keymap) {
        char* text = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            keymap = xkb_keymap_new_from_string(context, text, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
            munmap(text, size);
        }
    }
    close(fd);
}

static void on_enter(void* data, struct wl_keyboard* keyboard, uint32_t serial,
                     struct wl_surface* surface, struct wl_array* keys)
{
    (void)data, (void)keyboard, (void)serial, (void)surface, (void)keys;
}

static void on_leave(void* data, struct wl_keyboard* keyboard, uint32_t serial,
                     struct wl_surface* surface)
{
    (void)data, (void)keyboard, (void)serial, (void)surface;
}

static void on_key(void* data, struct wl_keyboard* keyboard, uint32_t serial, uint32_t time,
                   uint32_t key, uint32_t state)
{
    (void)data, (void)keyboard, (void)serial, (void)time, (void)key, (void)state;
}

static void on_modifiers(void* data, struct wl_keyboard* keyboard, uint32_t serial,
                         uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group)
{
    (void)data, (void)keyboard, (void)serial, (void)depressed, (void)latched, (void)locked,
        (void)group;
}

static void on_repeat_info(void* data, struct wl_keyboard* keyboard, int32_t rate, int32_t delay)
{
    (void)data, (void)keyboard, (void)rate, (void)delay;
}

static const struct wl_keyboard_listener keyboard_listener = {
    on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat_info};

static void on_capabilities(void* data, struct wl_seat* which, uint32_t capabilities)
{
    (void)data;
    static struct wl_keyboard* keyboard;
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
        keyboard = wl_seat_get_keyboard(which);
        wl_keyboard_add_listener(keyboard, &keyboard_listener, NULL);
    }
}

static void on_name(void* data, struct wl_seat* which, const char* name)
{
    (void)data, (void)which, (void)name;
}

static const struct wl_seat_listener seat_listener = {on_capabilities, on_name};

static void key(uint32_t code, int pressed)
{
    org_kde_kwin_fake_input_keyboard_key(
        fake, code, pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

/* The key that gives `wanted` at shift level 1 or 2 of the first group,
   and whether it needs Shift; 0 if the keymap has none. */
static xkb_keycode_t find_key(xkb_keysym_t wanted, int* shifted)
{
    xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= last; code++) {
        xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
        for (xkb_level_index_t level = 0; level < levels && level < 2; level++) {
            const xkb_keysym_t* syms;
            int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
            if (count == 1 && syms[0] == wanted) {
                *shifted = level == 1;
                return code;
            }
        }
    }
    return 0;
}

static void tap(uint32_t code, int shifted)
{
    if (shifted)
        key(KEY_LEFTSHIFT, 1);
    key(code, 1);
    key(code, 0);
    if (shifted)
        key(KEY_LEFTSHIFT, 0);
}

/* Types `wanted`; a character that the keymap lacks is typed as a GTK user
   types it, by its code: Ctrl+Shift+U, the code in hex, then space. */
static int type_keysym(xkb_keysym_t wanted)
{
    int shifted = 0;
    xkb_keycode_t code = find_key(wanted, &shifted);
    if (code) {
        tap(code - EVDEV_OFFSET, shifted);
        return 1;
    }
    uint32_t character = xkb_keysym_to_utf32(wanted);
    int u_shifted;
    xkb_keycode_t u = find_key(XKB_KEY_u, &u_shifted);
    if (!character || !u)
        return 0;
    char digits[16];
    snprintf(digits, sizeof digits, "%x", (unsigned)character);
    xkb_keycode_t codes[sizeof digits];
    int digit_shifted[sizeof digits];
    for (size_t i = 0; digits[i]; i++) {
        codes[i] = find_key(xkb_keysym_from_name((char[]){digits[i], 0}, 0), &digit_shifted[i]);
        if (!codes[i])
            return 0;
    }
    int space_shifted;
    xkb_keycode_t space = find_key(XKB_KEY_space, &space_shifted);
    if (!space)
        return 0;
    key(KEY_LEFTCTRL, 1);
    key(KEY_LEFTSHIFT, 1);
    tap(u - EVDEV_OFFSET, 0);
    key(KEY_LEFTSHIFT, 0);
    key(KEY_LEFTCTRL, 0);
    for (size_t i = 0; digits[i]; i++)
        tap(codes[i] - EVDEV_OFFSET, digit_shifted[i]);
    tap(space - EVDEV_OFFSET, space_shifted);
    return 1;
}

static xkb_keysym_t keysym_of(const char* name)
{
    xkb_keysym_t found = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
    if (found != XKB_KEY_NoSymbol)
        return found;
    /* One character in UTF-8. */
    const unsigned char* byte = (const unsigned char*)name;
    uint32_t character;
    size_t length;
    if (byte[0] < 0x80)
        character = byte[0], length = 1;
    else if ((byte[0] & 0xe0) == 0xc0)
        character = byte[0] & 0x1f, length = 2;
    else if ((byte[0] & 0xf0) == 0xe0)
        character = byte[0] & 0x0f, length = 3;
    else if ((byte[0] & 0xf8) == 0xf0)
        character = byte[0] & 0x07, length = 4;
    else
        return XKB_KEY_NoSymbol;
    for (size_t i = 1; i < length; i++) {
        if ((byte[i] & 0xc0) != 0x80)
            return XKB_KEY_NoSymbol;
        character = character << 6 | (byte[i] & 0x3f);
    }
    if (byte[length] != 0)
        return XKB_KEY_NoSymbol;
    return xkb_utf32_to_keysym(character);
}

int main(void)
{
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "fake-input: cannot connect to the Wayland compositor\n");
        return 1;
    }
    context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!fake) {
        fprintf(stderr, "fake-input: the compositor offers no org_kde_kwin_fake_input "
                        "(KWin offers it with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1)\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "Video Converter tests",
                                         "types and clicks in the window under test");
    wl_seat_add_listener(seat, &seat_listener, NULL);
    /* The first key of a new device is lost while the seat takes it in; a
       Shift alone changes nothing. The keymap comes once the seat shows a
       keyboard. */
    key(KEY_LEFTSHIFT, 1);
    key(KEY_LEFTSHIFT, 0);
    for (int tries = 0; !keymap && tries < 50; tries++) {
        if (wl_display_roundtrip(display) < 0)
            break;
        if (!keymap)
            usleep(20000);
    }
    if (!keymap) {
        fprintf(stderr, "fake-input: the compositor sent no keymap\n");
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");

    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = 0;
        double x, y;
        if (sscanf(line, "move %lf %lf", &x, &y) == 2) {
            org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_double(x),
                                                            wl_fixed_from_double(y));
        } else if (strcmp(line, "press") == 0 || strcmp(line, "release") == 0 ||
                   strcmp(line, "click") == 0) {
            if (strcmp(line, "release") != 0)
                org_kde_kwin_fake_input_button(fake, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
            if (strcmp(line, "press") != 0)
                org_kde_kwin_fake_input_button(fake, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
        } else if (strncmp(line, "key ", 4) == 0) {
            xkb_keysym_t wanted = keysym_of(line + 4);
            if (wanted == XKB_KEY_NoSymbol || !type_keysym(wanted)) {
                fprintf(stderr, "fake-input: no way to type %s with the compositor's keymap\n",
                        line + 4);
                return 1;
            }
        } else if (strncmp(line, "down ", 5) == 0 || strncmp(line, "up ", 3) == 0) {
            int down = line[0] == 'd';
            const char* name = line + (down ? 5 : 3);
            int shifted;
            xkb_keycode_t code = find_key(keysym_of(name), &shifted);
            if (!code) {
                fprintf(stderr, "fake-input: the compositor's keymap has no key %s\n", name);
                return 1;
            }
            key(code - EVDEV_OFFSET, down);
        } else {
            fprintf(stderr, "fake-input: unknown command: %s\n", line);
            return 1;
        }
        if (wl_display_roundtrip(display) < 0) {
            fprintf(stderr, "fake-input: lost the compositor\n");
            return 1;
        }
        printf("done\n");
    }
    wl_display_disconnect(display);
    return 0;
}
