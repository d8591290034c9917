# What GNOME Shell needs before the tests' window opens, on Wayland
# (tests/display/gnome-shell.sh) and on Xorg (the gnome-shell case of
# tests/display/x11.sh). Sourced by those.

# Set in the private home before the shell reads them. The first absolute
# move of a new pointer puts it in the monitor's top left corner, whose hot
# corner would open the overview; the welcome tour would cover the first
# window; with its animations off, a window is where it belongs as soon as
# it shows; and with Do Not Disturb on, the shell's own notices at its start
# (that it cannot lock the screen without GNOME's display manager, that it
# runs as root) do not pop up for a screen reader to read while the tests'
# window opens.
gnome_shell_settings() {
  need gsettings
  gsettings set org.gnome.desktop.interface enable-hot-corners false &&
    gsettings set org.gnome.desktop.interface enable-animations false &&
    gsettings set org.gnome.desktop.notifications show-banners false &&
    gsettings set org.gnome.shell welcome-dialog-last-shown-version "'999'" ||
    fail "could not set gnome-shell's settings in the private home"
}

overview_active() {
  dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell \
    org.freedesktop.DBus.Properties.Get string:org.gnome.Shell string:OverviewActive | grep -q 'boolean true'
}

# The shell holds the keyboard for its overview only once it has started up:
# it says it is in the overview a moment before, and a key pressed then is
# lost (gnome-shell 43 on Xorg). Asked through org.gnome.Shell.Eval, which
# the shell answers in its unsafe mode (--unsafe-mode).
overview_has_keyboard() {
  dbus-send --session --print-reply --dest=org.gnome.Shell /org/gnome/Shell org.gnome.Shell.Eval \
    string:'!Main.layoutManager._startingUp && Main.actionMode === Shell.ActionMode.OVERVIEW' |
    grep -q 'string "true"'
}

# The shell starts in its overview, and a window opened there does not become
# active, even after the overview is closed over D-Bus: Escape on the
# keyboard, as a user presses it, closes it for good.
leave_overview() { # pid command-that-presses-escape...
  local pid=$1
  shift
  need dbus-send
  wait_for "$pid" "gnome-shell's start-up overview, with the keyboard" overview_has_keyboard
  "$@" || fail "could not press Escape on gnome-shell's overview"
  for _ in $(seq 100); do
    overview_active || return 0
    sleep 0.05
  done
  fail "gnome-shell's overview stayed open after Escape"
}
