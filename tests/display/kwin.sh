# KWin's Wayland session (KDE Plasma on Wayland), headless, with no Xwayland
# (KWin starts one only when asked), so that GTK talks Wayland itself.
# Sourced by tests/headless.
start_display() {
  need kwin_wayland dbus-send
  # Debian's kwin_wayland carries a file capability (cap_sys_resource), and
  # the kernel refuses to start it in a container that may not grant it. A
  # copy has none; it keeps its file name, by which KWin finds its own parts.
  mkdir "$dir/kwin"
  cp "$(command -v kwin_wayland)" "$dir/kwin/kwin_wayland"
  # No screen locker to lock the session while a long run goes on, and no
  # activities service to wait for, where this KWin's options still name them.
  local options=() help
  help=$("$dir/kwin/kwin_wayland" --help 2>&1) || fail "kwin_wayland will not start: ${help##*$'\n'}"
  local option
  for option in --no-lockscreen --no-kactivities; do
    case "$help" in *"$option "*) options+=("$option") ;; esac
  done
  # At a scale (VIDEO_CONVERTER_SCALE, an entry's `scale`), KWin gives its
  # screen that scale, as KDE's display settings do on a HiDPI screen; the
  # screen keeps 1280x1024 logical pixels, drawn that many times as large.
  local scale=${VIDEO_CONVERTER_SCALE:-1}
  [[ "$scale" =~ ^[1-9](\.[0-9]+)?$ ]] || fail "VIDEO_CONVERTER_SCALE must be a scale such as 2 or 1.5, not $scale"
  # Its own socket name, so that runs side by side never meet.
  local socket="kwin-$$"
  # KWin offers its fake input, through which the tests type and click, only
  # without its permission checks. --virtual draws into memory, with no screen.
  env -u DISPLAY -u WAYLAND_DISPLAY KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 \
    "$dir/kwin/kwin_wayland" --virtual --width 1280 --height 1024 --scale "$scale" --socket "$socket" "${options[@]}" \
    >"$dir/kwin.log" 2>&1 &
  pids+=($!)
  # KWin answers on the session bus once its workspace is up, and only then
  # manages windows.
  wait_for "${pids[-1]}" "kwin_wayland" sh -c \
    "test -S '$XDG_RUNTIME_DIR/$socket' && dbus-send --session --print-reply --dest=org.kde.KWin /KWin org.kde.KWin.currentDesktop"
  unset DISPLAY
  export WAYLAND_DISPLAY="$socket" GDK_BACKEND=wayland
}
