# Sourced by the scripts that run the Windows program under Wine.

# wine_new_prefix DIR: a fully made Wine prefix in DIR, exported as
# WINEPREFIX. A prefix used before wineboot and its server are done fails at
# random ("could not load kernel32.dll").
wine_new_prefix() {
  export WINEPREFIX=$1 WINEDEBUG=-all
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
}

# wine_user: the name of the prefix's own user (its folder under C:\users).
wine_user() {
  ls "$WINEPREFIX/drive_c/users/" | grep -v '^Public$' | head -n 1
}

# quenwick_config FILE [KEY=VALUE...]: Quenwick's config.ini as a set-up
# Windows machine has it: write_quenwick_config's file (config.sh) with the
# Orv Collection in its usual folder and Windows line ends.
source "$(dirname "${BASH_SOURCE[0]}")/config.sh"
quenwick_config() {
  local file=$1
  shift
  write_quenwick_config --crlf "$file" 'orv_base_path=C:\Program Files\Vyr\Orv Collection 7' "$@"
}

# wine_keep_server: starts the prefix's server and its system programs
# (services, device and plug-and-play managers, the desktop) with no output,
# and keeps them running until `wineserver -k`. Left to itself, the server
# shuts down whenever no program runs and is started again by the next one;
# it and the system programs then hold that program's standard output open,
# so a test that passed hangs until they end (seen under load: a test of
# 2 ms waited out its time limit). `wineserver -w` then waits for ever: not
# for scripts that wait for a program that way.
wine_keep_server() {
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
