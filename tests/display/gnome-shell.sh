# GNOME on Wayland as users run it: the real gnome-shell, headless, with one
# virtual monitor and no Xwayland. It is mutter with the shell on top, so
# the tests drive it as they drive mutter alone (tests/display/mutter.sh):
# keys and clicks through its remote desktop API, pictures through its
# screen cast, PipeWire and WirePlumber. Sourced by tests/headless.
# shellcheck source=/dev/null
. "$here/display/mutter.sh"

start_display() {
  need gnome-shell gsettings python3
  # Set in the private home before the shell reads them. The first absolute
  # move of a new remote pointer puts it in the monitor's top left corner,
  # whose hot corner would open the overview; the welcome tour would cover
  # the first window; with its animations off, a window is where it belongs
  # as soon as it shows; and with Do Not Disturb on, the shell's own notices
  # at its start (that it cannot lock the screen without GNOME's display
  # manager, that it runs as root) do not pop up for a screen reader to read
  # while the tests' window opens.
  gsettings set org.gnome.desktop.interface enable-hot-corners false &&
    gsettings set org.gnome.desktop.interface enable-animations false &&
    gsettings set org.gnome.desktop.notifications show-banners false &&
    gsettings set org.gnome.shell welcome-dialog-last-shown-version "'999'" ||
    fail "could not set gnome-shell's settings in the private home"
  start_pipewire
  local name=wayland-gnome-shell
  # --unsafe-mode lets the tests ask the shell (org.gnome.Shell.Eval) what
  # only it knows of a window: its parent and whether it is modal.
  env -u DISPLAY -u WAYLAND_DISPLAY \
    gnome-shell --headless --wayland --no-x11 --unsafe-mode --wayland-display "$name" \
    --virtual-monitor 1280x1024 >"$dir/gnome-shell.log" 2>&1 &
  pids+=($!)
  wait_for "${pids[-1]}" "gnome-shell's Wayland socket" test -S "$XDG_RUNTIME_DIR/$name"
  wait_for "${pids[-1]}" "gnome-shell's remote desktop service" dbus-send --session --print-reply \
    --dest=org.gnome.Mutter.RemoteDesktop /org/gnome/Mutter/RemoteDesktop org.freedesktop.DBus.Peer.Ping
  leave_overview "${pids[-1]}"
  unset DISPLAY
  export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$name" GDK_BACKEND=wayland
}

overview_active() {
  dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell \
    org.freedesktop.DBus.Properties.Get string:org.gnome.Shell string:OverviewActive | grep -q 'boolean true'
}

# The shell starts in its overview, and a window opened there does not become
# active, even after the overview is closed over D-Bus: Escape on the
# keyboard (the driver's, tests/driver/remote_desktop.py), as a user presses
# it, closes it for good. The shell takes its name on the bus a moment before
# it enters the overview, so the key waits for the overview.
leave_overview() { # pid
  wait_for "$1" "gnome-shell's start-up overview" overview_active
  (cd "$here" && VIDEO_CONVERTER_SETUP=wayland-gnome-shell /usr/bin/python3 -c \
    'from driver.remote_desktop import keyboard; keyboard().tap("Escape")') ||
    fail "could not press Escape on gnome-shell's overview"
  for _ in $(seq 100); do
    overview_active || return 0
    sleep 0.05
  done
  fail "gnome-shell's overview stayed open after Escape"
}
