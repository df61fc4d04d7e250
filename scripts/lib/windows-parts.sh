# shellcheck shell=bash
# Sourced by the scripts that build with the Windows parts (scripts/windows-build,
# scripts/package-windows).

# windows_parts: runs scripts/windows-deps, which builds what is missing, and
# sets QUENWICK_WIN_LIBS, QUENWICK_WIN_QT, QUENWICK_WIN_TOOLS,
# QUENWICK_WIN_EXIFTOOL and QUENWICK_WIN_QT_SOURCE from the lines it prints.
# Fails on a line it does not know and when one of them is missing.
windows_parts() {
  local here output line key value
  here=$(dirname "${BASH_SOURCE[0]}")
  output=$("$here/../windows-deps") || return
  # shellcheck disable=SC2034 # the caller's
  QUENWICK_WIN_LIBS='' QUENWICK_WIN_QT='' QUENWICK_WIN_TOOLS='' QUENWICK_WIN_EXIFTOOL='' QUENWICK_WIN_QT_SOURCE=''
  while IFS= read -r line; do
    key=${line%%=*}
    value=${line#*=}
    case $key in
      QUENWICK_WIN_LIBS | QUENWICK_WIN_QT | QUENWICK_WIN_TOOLS | QUENWICK_WIN_EXIFTOOL | QUENWICK_WIN_QT_SOURCE)
        printf -v "$key" '%s' "$value"
        ;;
      *)
        echo "windows_parts: unexpected line from windows-deps: $line" >&2
        return 1
        ;;
    esac
  done <<<"$output"
  for key in QUENWICK_WIN_LIBS QUENWICK_WIN_QT QUENWICK_WIN_TOOLS QUENWICK_WIN_EXIFTOOL QUENWICK_WIN_QT_SOURCE; do
    if [ -z "${!key}" ]; then
      echo "windows_parts: windows-deps named no $key" >&2
      return 1
    fi
  done
}
