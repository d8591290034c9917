# X11 programs as GNOME on Wayland runs them: mutter headless on Wayland,
# with the Xwayland server that it starts and whose windows it manages, GNOME's
# X11 where mutter has no X11 session (see tests/driver/xwayland.py). The
# program and the tests talk X11 to it. GDK_SCALE, when set, has a monitor
# that many times as large, as a HiDPI laptop's is, so that the desktop holds
# as much at that scale. Sourced by tests/headless.
start_display() {
  need mutter Xwayland xprop gsettings dbus-send dbus-update-activation-environment
  local launcher
  for launcher in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher ""; do
    [ -x "$launcher" ] && break
  done
  [ -n "$launcher" ] || fail "at-spi-bus-launcher is missing; run scripts/install-deps"
  # As gnome-shell has it (in the private home): a modal dialog is attached
  # to its window, below the title bar.
  gsettings set org.gnome.mutter attach-modal-dialogs true || fail "could not set mutter's settings"
  local scale=${GDK_SCALE:-1}
  [[ "$scale" =~ ^[1-9]$ ]] || fail "GDK_SCALE must be a whole number from 1 to 9, not $scale"
  # A booted system has it (systemd-tmpfiles), a clean root may not; mutter
  # 48 would make it without the sticky, world-writable mode it then asks
  # for, and fail every Xwayland after.
  [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix 2>/dev/null || [ -d /tmp/.X11-unix ] ||
    fail "could not make /tmp/.X11-unix for Xwayland's socket"
  # mutter picks the X display and its own cookie file, and tells them only
  # to the command it starts: that writes them down and stays, as mutter
  # ends when it does.
  local name=wayland-xwayland
  env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY \
    mutter --headless --wayland --wayland-display "$name" --virtual-monitor "$((1280 * scale))x$((1024 * scale))" \
    -- sh -c 'printf "%s\n" "$DISPLAY" "$XAUTHORITY" $$ >"$1.new" && mv "$1.new" "$1" && exec sleep infinity' \
    sh "$dir/xwayland-env" >"$dir/mutter.log" 2>&1 &
  pids+=($!)
  local mutter=$!
  wait_for "$mutter" "mutter's Xwayland display" test -s "$dir/xwayland-env"
  local lines
  mapfile -t lines <"$dir/xwayland-env"
  [ "${#lines[@]}" -eq 3 ] && [ -n "${lines[0]}" ] || fail "mutter gave no X display to its command: ${lines[*]}"
  # Stopped first, so that mutter ends of itself.
  pids+=("${lines[2]}")
  # The X display alone: with WAYLAND_DISPLAY set, the accessibility
  # library aborts the tests' first key (at-spi2-core 2.46).
  unset WAYLAND_DISPLAY
  export DISPLAY=${lines[0]} XAUTHORITY=${lines[1]} GDK_BACKEND=x11
  # mutter 50 has the session bus start services with its WAYLAND_DISPLAY,
  # and an accessibility registry so started types nowhere: the bus is
  # started here instead, with the X display alone, before any client asks
  # the session bus for it.
  "$launcher" --launch-immediately >"$dir/at-spi.log" 2>&1 &
  pids+=($!)
  wait_for "${pids[-1]}" "the accessibility bus" sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    / org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus | grep -q true'
  # With the display that tests/headless passes on, its cookie.
  dbus-update-activation-environment XAUTHORITY >/dev/null 2>&1 || fail "could not pass the X cookie to the session bus"
  # The first X client has mutter start Xwayland, if it has not yet, and
  # mutter says on its root window once it manages the screen.
  wait_for "$mutter" "mutter on Xwayland" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
}
