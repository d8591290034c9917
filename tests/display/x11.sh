# A virtual X server (Xvfb) under a real window manager: each is a case
# below, named as the `server` of its entry in tests/setups.py. A case
# checks its tools with `need`, sets what the desktop sets, and starts the
# window manager, with its log in $dir, as the last process it starts: the
# wait below follows that one. Sourced by tests/headless.
start_display() { # window-manager
  need Xvfb xprop dbus-update-activation-environment
  # -noreset: by default the server resets whenever its last client
  # disconnects, and a program connecting during that reset is refused.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
  pids+=($!)
  wait_for "${pids[-1]}" "Xvfb" test -s "$dir/display"
  export DISPLAY=":$(cat "$dir/display")"
  unset WAYLAND_DISPLAY
  export GDK_BACKEND=x11
  # The services that a window manager has the bus start (KWin's shortcut
  # daemon, xfwm4's settings) need the display too, or they abort.
  dbus-update-activation-environment DISPLAY >/dev/null 2>&1 || fail "could not pass the display to the session bus"
  case "$1" in
    mutter)
      need mutter gsettings
      # As gnome-shell has it (in the private home): a modal dialog is
      # attached to its window, below the title bar, with none of its own.
      gsettings set org.gnome.mutter attach-modal-dialogs true || fail "could not set mutter's settings"
      mutter --x11 --replace --sm-disable >"$dir/mutter.log" 2>&1 &
      ;;
    gnome-shell)
      # GNOME on Xorg: the shell, which is mutter with the shell on top,
      # as the session starts it minus the session manager. It attaches a
      # modal dialog to its window itself.
      need gnome-shell
      # shellcheck source=/dev/null
      . "$here/display/gnome-shell-session.sh"
      gnome_shell_settings
      # --unsafe-mode: see leave_overview.
      gnome-shell --x11 --replace --sm-disable --unsafe-mode >"$dir/gnome-shell.log" 2>&1 &
      # Escape through the X server's test extension, as the tests' clicks go.
      leave_overview "$!" /usr/bin/python3 -c 'from Xlib import X, XK, display
from Xlib.ext import xtest
screen = display.Display()
key = screen.keysym_to_keycode(XK.string_to_keysym("Escape"))
for event in (X.KeyPress, X.KeyRelease):
    xtest.fake_input(screen, event, key)
screen.sync()'
      ;;
    kwin)
      need kwin_x11
      # KWin 6 takes its shortcuts (Alt+F4 among them) from kglobalacceld,
      # which Debian 13 ships only as a systemd user unit: the bus cannot
      # start it, so it is started here, before KWin asks for it. KWin 5
      # (Debian 12) has the bus start its own kglobalaccel5.
      local daemon
      for daemon in /usr/lib/*/libexec/kglobalacceld /usr/libexec/kglobalacceld; do
        [ -x "$daemon" ] || continue
        need dbus-send
        QT_QPA_PLATFORM=xcb "$daemon" >"$dir/kglobalacceld.log" 2>&1 &
        pids+=($!)
        wait_for "${pids[-1]}" "kglobalacceld" sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus \
          / org.freedesktop.DBus.NameHasOwner string:org.kde.kglobalaccel | grep -q true'
        break
      done
      # Qt would pick Wayland if the caller's session has it.
      QT_QPA_PLATFORM=xcb kwin_x11 --replace >"$dir/kwin.log" 2>&1 &
      ;;
    xfwm4)
      need xfwm4
      # With its compositor, as XFCE starts it.
      xfwm4 --replace >"$dir/xfwm4.log" 2>&1 &
      ;;
    cinnamon)
      # Cinnamon's shell, which is its window manager (muffin's library) and
      # compositor, with its panel, as the session starts it, minus the
      # session manager; its settings are Cinnamon's defaults. --x11:
      # muffin 6 (Debian 13 on) otherwise takes the session's type from
      # logind or XDG_SESSION_TYPE, which this display has neither of, and
      # ends ("Unsupported session type").
      need cinnamon dbus-send
      cinnamon --x11 --replace --sm-disable >"$dir/cinnamon.log" 2>&1 &
      # It takes the screen first and loads its panel and applets after,
      # then says that it runs (its RunState, 2).
      wait_for "$!" "Cinnamon's start" sh -c 'dbus-send --session --print-reply --dest=org.Cinnamon \
        /org/Cinnamon org.Cinnamon.GetRunState | grep -q "int32 2"'
      ;;
    marco)
      need marco
      # As mate-session starts it (plain "marco", its desktop entry's), with
      # its compositor on: marco's own default (org.mate.Marco.general
      # compositing-manager), which the private home keeps.
      marco --replace >"$dir/marco.log" 2>&1 &
      ;;
    openbox)
      need openbox
      # As LXQt's session starts it on Debian, with the system's rc.xml.
      # LXDE's (openbox --config-file lxde-rc.xml, from
      # /etc/xdg/openbox/LXDE/rc.xml) differs from it only in key bindings
      # for other programs, theme, fonts and desktops: its focus, placement,
      # clicks on a window and Alt+F4 are the same.
      openbox --replace >"$dir/openbox.log" 2>&1 &
      ;;
    budgie)
      need budgie-wm
      # As Budgie's session starts it (plain "budgie-wm", its desktop
      # entry's), minus the session manager, under the session's desktop
      # names, by which GSettings picks Budgie's defaults: a modal dialog
      # attached to its window (mutter's attach-modal-dialogs) among them.
      # --x11: as mutter's library, it otherwise takes the session's type
      # from logind or XDG_SESSION_TYPE, and ends ("Unsupported session type").
      export XDG_CURRENT_DESKTOP=Budgie:GNOME
      budgie-wm --x11 --replace --sm-disable >"$dir/budgie.log" 2>&1 &
      ;;
    i3)
      need i3
      # A configuration of the tests' own, where Debian's session reads a
      # user's: Debian's /etc/i3/config starts a first-run wizard that grabs
      # the keyboard, an autostart runner, a screen locker, a network applet
      # and a bar. What users meet of it stays: its font, Alt as the
      # modifier, and Alt+Shift+Q to close a window (it binds no Alt+F4).
      mkdir -p "$HOME/.config/i3"
      cat >"$HOME/.config/i3/config" <<'EOF'
font pango:monospace 8
floating_modifier Mod1
bindsym Mod1+Shift+q kill
bindsym Mod1+Shift+space floating toggle
EOF
      i3 >"$dir/i3.log" 2>&1 &
      ;;
    *) fail "tests/display/x11.sh has no case that starts $1, which tests/setups.py names" ;;
  esac
  pids+=($!)
  # A window manager that has taken the screen says so on the root window.
  wait_for "${pids[-1]}" "$1" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
}
