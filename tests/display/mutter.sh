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


# At a scale (VIDEO_CONVERTER_SCALE, an entry's `scale`), the monitor is that
# many times as large, as a HiDPI laptop's is, so that the desktop holds as
# much in logical pixels: mutter offers only scales that leave a monitor at
# least 800x480 of them, which scale 2 of 1280x1024 would not.
scale=${VIDEO_CONVERTER_SCALE:-1}
[[ "$scale" =~ ^[1-9](\.[0-9]+)?$ ]] || fail "VIDEO_CONVERTER_SCALE must be a scale such as 2 or 1.5, not $scale"
monitor=$(awk -v s="$scale" 'BEGIN { printf "%dx%d", 1280 * s, 1024 * s }')

# Before mutter starts: a fractional scale needs mutter's logical layout, in
# which windows are placed in logical pixels and drawn at the monitor's
# scale, an experimental feature (as GNOME's Settings turns it on).
allow_fractional_scale() {
  [[ "$scale" == *.* ]] || return 0
  need gsettings
  gsettings set org.gnome.mutter experimental-features "['scale-monitor-framebuffer']" ||
    fail "could not turn on mutter's fractional scaling"
}

# Once mutter answers on the bus, its monitor takes the scale, as GNOME's
# Settings gives it (tests/driver/mutter.py, scale_monitor).
scale_monitor() { # setup
  [ "$scale" = 1 ] && return 0
  (cd "$here" && VIDEO_CONVERTER_SETUP=$1 /usr/bin/python3 -c \
    'import sys; from driver.mutter import scale_monitor; scale_monitor(float(sys.argv[1]))' "$scale") ||
    fail "could not give mutter's monitor the scale $scale"
}

start_display() {
  need mutter
  allow_fractional_scale
  start_pipewire
  local name=wayland-mutter
  env -u DISPLAY -u WAYLAND_DISPLAY \
    mutter --headless --wayland --no-x11 --wayland-display "$name" \
    --virtual-monitor "$monitor" >"$dir/mutter.log" 2>&1 &
  pids+=($!)
  wait_for "${pids[-1]}" "mutter's Wayland socket" test -S "$XDG_RUNTIME_DIR/$name"
  wait_for "${pids[-1]}" "mutter's remote desktop service" dbus-send --session --print-reply \
    --dest=org.gnome.Mutter.RemoteDesktop /org/gnome/Mutter/RemoteDesktop org.freedesktop.DBus.Peer.Ping
  scale_monitor wayland-mutter
  unset DISPLAY
  export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$name" GDK_BACKEND=wayland
}
