# GNOME's compositor on Wayland: mutter alone, headless, with one virtual
# monitor and no Xwayland, so that GTK talks Wayland itself. The tests' keys
# and clicks go through its remote desktop API on the session bus, which it
# offers without asking anyone there; what it shows comes from its screen
# cast, through PipeWire and its session manager WirePlumber, run here on
# the private session bus. Sourced by tests/headless.
start_pipewire() {
  need pipewire wireplumber pw-cli dbus-send
  pipewire >"$dir/pipewire.log" 2>&1 &
  pids+=($!)
  wait_for "${pids[-1]}" "PipeWire" test -S "$XDG_RUNTIME_DIR/pipewire-0"
  wireplumber >"$dir/wireplumber.log" 2>&1 &
  pids+=($!)
  # WirePlumber links a picture's reader to mutter's stream once it has joined.
  wait_for "${pids[-1]}" "WirePlumber" sh -c 'pw-cli ls Client | grep -q "\"WirePlumber\""'
}

start_display() {
  need mutter
  start_pipewire
  local name=wayland-mutter
  env -u DISPLAY -u WAYLAND_DISPLAY \
    mutter --headless --wayland --no-x11 --wayland-display "$name" \
    --virtual-monitor 1280x1024 >"$dir/mutter.log" 2>&1 &
  pids+=($!)
  wait_for "${pids[-1]}" "mutter's Wayland socket" test -S "$XDG_RUNTIME_DIR/$name"
  wait_for "${pids[-1]}" "mutter's remote desktop service" dbus-send --session --print-reply \
    --dest=org.gnome.Mutter.RemoteDesktop /org/gnome/Mutter/RemoteDesktop org.freedesktop.DBus.Peer.Ping
  unset DISPLAY
  export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$name" GDK_BACKEND=wayland
}
