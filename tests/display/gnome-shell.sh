# GNOME on Wayland as users run it: the real gnome-shell, headless, with one
# virtual monitor and no Xwayland. It is mutter with the shell on top, so
# the tests drive it as they drive mutter alone (tests/display/mutter.sh):
# keys and clicks through its remote desktop API, pictures through its
# screen cast, PipeWire and WirePlumber. Sourced by tests/headless.
# shellcheck source=/dev/null
. "$here/display/mutter.sh"

# shellcheck source=/dev/null
. "$here/display/gnome-shell-session.sh"

start_display() {
  need gnome-shell python3
  gnome_shell_settings
  allow_fractional_scale
  start_pipewire
  local name=wayland-gnome-shell
  # --unsafe-mode lets the tests ask the shell (org.gnome.Shell.Eval) what
  # only it knows of a window: its parent and whether it is modal.
  env -u DISPLAY -u WAYLAND_DISPLAY \
    gnome-shell --headless --wayland --no-x11 --unsafe-mode --wayland-display "$name" \
    --virtual-monitor "$monitor" >"$dir/gnome-shell.log" 2>&1 &
  pids+=($!)
  wait_for "${pids[-1]}" "gnome-shell's Wayland socket" test -S "$XDG_RUNTIME_DIR/$name"
  wait_for "${pids[-1]}" "gnome-shell's remote desktop service" dbus-send --session --print-reply \
    --dest=org.gnome.Mutter.RemoteDesktop /org/gnome/Mutter/RemoteDesktop org.freedesktop.DBus.Peer.Ping
  # With the driver's keyboard (tests/driver/remote_desktop.py).
  leave_overview "${pids[-1]}" sh -c 'cd "$1" && VIDEO_CONVERTER_SETUP=wayland-gnome-shell /usr/bin/python3 -c \
    "from driver.remote_desktop import keyboard; keyboard().tap(\"Escape\")"' sh "$here"
  # After the overview, which a new monitor layout would close before it has
  # the keyboard.
  scale_monitor wayland-gnome-shell
  unset DISPLAY
  export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$name" GDK_BACKEND=wayland
}
