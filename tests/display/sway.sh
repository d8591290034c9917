# A headless sway, with no X server and no Xwayland, so that GTK talks
# Wayland itself. Sourced by tests/headless.
start_display() {
  need sway swaymsg wtype setpriv
  # sway will not run as root, so it runs as nobody in a runtime folder of its
  # own; clients reach it by the socket's full path.
  local user=root
  [ "$(id -u)" -ne 0 ] || user=nobody
  mkdir -p "$dir/sway-runtime" "$dir/sway-home"
  chmod 700 "$dir/sway-runtime"
  [ "$user" = root ] || chown nobody: "$dir/sway-runtime" "$dir/sway-home"
  # sway's own defaults, as Debian's configuration keeps them: windows
  # tiled, dialogs floating. Not that configuration itself, whose bar and
  # wallpaper are programs of their own and whose systemd part changes the
  # user's session.
  printf '%s\n' 'xwayland disable' 'output HEADLESS-1 resolution 1280x1024 position 0 0' >"$dir/sway.config"
  chmod 644 "$dir/sway.config"
  local as_user=()
  [ "$user" = root ] || as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  # sway shares keymaps and buffers with its clients through files there,
  # and crashes on the first key without it.
  "${as_user[@]}" test -w /dev/shm || fail "sway needs a writable /dev/shm"
  env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$dir/sway-home" XDG_RUNTIME_DIR="$dir/sway-runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    "${as_user[@]}" sway --config "$dir/sway.config" >"$dir/sway.log" 2>&1 &
  pids+=($!)
  local socket= wayland=
  for _ in $(seq 100); do
    kill -0 "${pids[-1]}" 2>/dev/null || break
    socket=$(find "$dir/sway-runtime" -maxdepth 1 -type s -name 'sway-ipc.*.sock' -print -quit)
    wayland=$(find "$dir/sway-runtime" -maxdepth 1 -type s -name 'wayland-[0-9]*' -print -quit)
    [ -n "$socket" ] && [ -n "$wayland" ] && SWAYSOCK=$socket swaymsg -t get_version >/dev/null 2>&1 && break
    socket=
    sleep 0.05
  done
  [ -n "$socket" ] || fail "sway did not start"
  unset DISPLAY
  export SWAYSOCK="$socket" WAYLAND_DISPLAY="$wayland"
  export GDK_BACKEND=wayland
}
