# The desktop user the suite serves, and how to run a command as that user in
# that user's session. Sourced by scripts/run.
#
# The desktop user is whoever started the command: the caller, or, when root
# runs it through sudo, the user who called sudo ($SUDO_USER). Root runs
# nothing of the suite for that user; it only hands back what it made.

# Sets desktop_user, desktop_uid, desktop_gid, desktop_home and desktop_shell
# from the password database.
desktop_user_init() {
  local name
  if (( EUID == 0 )) && [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]]; then
    name="$SUDO_USER"
  else
    name="$(id -un)"
  fi
  local entry
  if ! entry="$(getent passwd "$name")"; then
    echo "no such user: $name" >&2
    return 1
  fi
  IFS=: read -r desktop_user _ desktop_uid desktop_gid _ desktop_home desktop_shell <<<"$entry"
}

# Fills the array as_desktop_user with the command prefix that runs a command
# as the desktop user in that user's session: the user's own environment when
# the user runs this, else the user's home, shell and names from the password
# database with the display, locale and HV_* settings of the caller. Either
# way $XDG_RUNTIME_DIR is /run/user/<uid> and the session bus the one there,
# when they exist and the caller did not name others. The sound server is
# found through $XDG_RUNTIME_DIR.
desktop_user_command() {
  local runtime="/run/user/$desktop_uid"
  local -a session=()
  if [[ -d "$runtime" && "$(stat -c %u "$runtime")" == "$desktop_uid" ]]; then
    [[ "$EUID" == "$desktop_uid" && -n "${XDG_RUNTIME_DIR:-}" ]] || session+=("XDG_RUNTIME_DIR=$runtime")
    if [[ -S "$runtime/bus" ]] && [[ "$EUID" != "$desktop_uid" || -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
      session+=("DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus")
    fi
  fi
  if [[ "$EUID" == "$desktop_uid" ]]; then
    as_desktop_user=(env "${session[@]}")
    return
  fi
  local -a kept=()
  local name
  for name in DISPLAY WAYLAND_DISPLAY XAUTHORITY TERM LANG LANGUAGE LC_ALL $(compgen -e HV_); do
    [[ -n "${!name:-}" ]] && kept+=("$name=${!name}")
  done
  as_desktop_user=(setpriv "--reuid=$desktop_uid" "--regid=$desktop_gid" --init-groups
    env -i "HOME=$desktop_home" "USER=$desktop_user" "LOGNAME=$desktop_user" "SHELL=$desktop_shell"
    "PATH=/usr/local/bin:/usr/bin:/bin" "${kept[@]}" "${session[@]}")
}

# Makes folder (made if missing, its parent existing) the desktop user's:
# root hands over what it made there (a build run under sudo); the user is
# told how when files of another user are in the way.
desktop_user_owns() {
  local folder="$1"
  [[ -d "$folder" ]] || mkdir -- "$folder"
  if [[ "$EUID" != "$desktop_uid" ]]; then
    find "$folder" -user 0 -exec chown -h -- "$desktop_uid:$desktop_gid" {} +
    return
  fi
  (( EUID != 0 )) || return 0
  local other
  other="$(find "$folder" ! -user "$desktop_uid" -print -quit)"
  if [[ -n "$other" ]]; then
    echo "$folder holds files of another user ($other); make them yours with" >&2
    echo "  sudo chown -R $desktop_user: $folder" >&2
    return 1
  fi
}
