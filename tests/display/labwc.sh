# A headless labwc, the compositor of Raspberry Pi OS's desktop, of LXQt's
# Wayland session and of Budgie's (from 10.10), with no Xwayland, so that GTK
# talks Wayland itself: configured as LXQt's session does (labwc) or as
# Budgie's (budgie).
# Sourced by tests/headless.
start_display() { # labwc | budgie
  need labwc wtype
  # Keys of its own let the tests find and size a window, and a middle click
  # tells which window is at the pointer, the topmost: labwc tells no client
  # where windows are or how they are stacked (tests/driver/labwc.py).
  local keys mouse config
  keys=$(
    cat <<'XML'
    <keybind key="W-F11"><action name="WarpCursor" to="window" x="0" y="0" /></keybind>
    <keybind key="W-F12"><action name="WarpCursor" to="window" x="-1" y="-1" /></keybind>
    <keybind key="W-F1"><action name="ResizeRelative" right="100" /></keybind>
    <keybind key="W-F2"><action name="ResizeRelative" right="10" /></keybind>
    <keybind key="W-F3"><action name="ResizeRelative" right="1" /></keybind>
    <keybind key="W-S-F1"><action name="ResizeRelative" right="-100" /></keybind>
    <keybind key="W-S-F2"><action name="ResizeRelative" right="-10" /></keybind>
    <keybind key="W-S-F3"><action name="ResizeRelative" right="-1" /></keybind>
    <keybind key="W-F5"><action name="ResizeRelative" bottom="100" /></keybind>
    <keybind key="W-F6"><action name="ResizeRelative" bottom="10" /></keybind>
    <keybind key="W-F7"><action name="ResizeRelative" bottom="1" /></keybind>
    <keybind key="W-S-F5"><action name="ResizeRelative" bottom="-100" /></keybind>
    <keybind key="W-S-F6"><action name="ResizeRelative" bottom="-10" /></keybind>
    <keybind key="W-S-F7"><action name="ResizeRelative" bottom="-1" /></keybind>
    <keybind key="W-F8"><action name="MoveRelative" x="-100" /></keybind>
    <keybind key="W-F9"><action name="MoveRelative" y="-100" /></keybind>
XML
  )
  mouse=$(
    cat <<'XML'
    <context name="Frame">
      <mousebind button="Middle" action="Press">
        <action name="If">
          <query title="Video Converter" />
          <then><action name="Execute" command="touch ANSWERS/main" /></then>
          <else><action name="Execute" command="touch ANSWERS/other" /></else>
        </action>
      </mousebind>
    </context>
XML
  )
  case "${1:-labwc}" in
    labwc)
      # A configuration of its own, as LXQt's session sets labwc for windows,
      # dialogs and focus (its defaults besides): server-side title bars, new
      # windows cascaded from the top left, no focus that follows the pointer.
      config=$dir/labwc
      mkdir -p "$config"
      cat >"$config/rc.xml" <<XML
<?xml version="1.0"?>
<labwc_config>
  <core><decoration>server</decoration><gap>0</gap></core>
  <placement><policy>cascade</policy></placement>
  <focus><followMouse>no</followMouse><raiseOnFocus>no</raiseOnFocus></focus>
  <mouse>
    <default />
$mouse
  </mouse>
  <keyboard>
    <default />
$keys
  </keyboard>
</labwc_config>
XML
      ;;
    budgie)
      # As Budgie 10.10's session (startbudgielabwc) starts labwc: Budgie's
      # own rc.xml copied into the home's budgie-desktop/labwc, which is
      # labwc's --config-dir (no focus that follows the pointer, media keys
      # bound and labwc's default keys not; labwc 0.20 refuses its title bar
      # layout, ":iconify,max,close:", for its own). The session's
      # "-S budgie-desktop" is not run: its panel and daemons take keys and
      # the pointer of their own, and its labwc-bridge writes the user's
      # GSettings into rc.xml. What the bridge writes there from Budgie's
      # default settings, which Budgie users meet, is written here instead:
      # GNOME's window keys (Alt+F4 closes, Alt+Tab and Super+Tab switch
      # windows), and labwc's automatic placement for mutter's
      # center-new-windows, off, in place of the file's centring.
      local budgie=/usr/share/budgie-desktop/labwc
      [ -f "$budgie/rc.xml" ] || fail "Budgie's labwc configuration $budgie/rc.xml is missing; run scripts/install-deps"
      config=$HOME/.config/budgie-desktop/labwc
      mkdir -p "$config"
      cp "$budgie/menu.xml" "$config/"
      local rc bridged
      rc=$(<"$budgie/rc.xml")
      [[ $rc == *'</keyboard>'* && $rc == *'</mouse>'* ]] || fail "$budgie/rc.xml has no <keyboard> or <mouse> to add to"
      bridged='    <keybind key="A-F4"><action name="Close" /></keybind>
    <keybind key="A-Tab"><action name="NextWindow" /></keybind>
    <keybind key="W-Tab"><action name="NextWindow" /></keybind>'
      rc=${rc/'</keyboard>'/"$bridged"$'\n'"$keys"$'\n''</keyboard>'}
      rc=${rc/'</mouse>'/"$mouse"$'\n''</mouse>'}
      [[ $rc == *'<policy>center</policy>'* ]] || fail "$budgie/rc.xml has no <policy>center</policy>, which the bridge replaces"
      rc=${rc/'<policy>center</policy>'/'<policy>automatic</policy>'}
      printf '%s\n' "$rc" >"$config/rc.xml"
      # What Budgie's session sets for its programs (startbudgielabwc,
      # budgie-desktop).
      export XDG_CURRENT_DESKTOP=Budgie XDG_SESSION_TYPE=wayland
      export XDG_DATA_DIRS=/usr/share/budgie-desktop:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
      ;;
    *) fail "labwc.sh starts labwc or budgie, not $1" ;;
  esac
  mkdir "$config/answers"
  sed -i "s|ANSWERS|$config/answers|g" "$config/rc.xml"
  # Nothing started with it: no panel, no wallpaper.
  : >"$config/autostart"
  # labwc makes its socket in the runtime folder that tests/headless made for
  # this run alone: the only one there.
  env -u DISPLAY -u WAYLAND_DISPLAY WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    labwc --config-dir "$config" >"$dir/labwc.log" 2>&1 &
  pids+=($!)
  wait_for "${pids[-1]}" "labwc" sh -c "ls '$XDG_RUNTIME_DIR' | grep -q '^wayland-[0-9]*$'"
  local wayland
  wayland=$(find "$XDG_RUNTIME_DIR" -maxdepth 1 -type s -name 'wayland-[0-9]*' -print -quit)
  [ -n "$wayland" ] || fail "labwc made no Wayland socket"
  unset DISPLAY
  export WAYLAND_DISPLAY=${wayland##*/} GDK_BACKEND=wayland VIDEO_CONVERTER_LABWC_ANSWERS=$config/answers
}
