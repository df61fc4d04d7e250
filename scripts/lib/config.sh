# Sourced by the scripts that set up a data folder for Quenwick.

# write_quenwick_config [--crlf] FILE [KEY=VALUE...]: Quenwick's config.ini as the
# program writes it (the section line, every key in the program's order, an
# empty line) and as a set-up machine has it: the disclaimer accepted, every
# other key at the program's default, the values given in place of these (a
# later one for the same key wins). --crlf ends the lines as on Windows.
write_quenwick_config() {
  local eol=$'\n'
  if [ "${1-}" = --crlf ]; then eol=$'\r\n'; shift; fi
  local file=$1 entry pair key i found
  shift
  local -a entries=('orv_base_path=' 'orv_plugin=Tinta Prismo' 'exiftool_path=' 'jpeg_quality=96'
    'convert_to_srgb=true' 'delete_tiff=true' 'rename_jpeg_orv=false' 'enable_log=true' 'language=en'
    'disclaimer_accepted=true' 'ask_plugin=true')
  for pair in "$@"; do
    key=${pair%%=*}
    found=
    for i in "${!entries[@]}"; do
      if [ "${entries[$i]%%=*}" = "$key" ]; then entries[$i]=$pair found=1; fi
    done
    [ -n "$found" ] || { echo "write_quenwick_config: unknown key $key" >&2; return 1; }
  done
  mkdir -p "$(dirname "$file")"
  {
    printf '[settings]%s' "$eol"
    for entry in "${entries[@]}"; do printf '%s = %s%s' "${entry%%=*}" "${entry#*=}" "$eol"; done
    printf '%s' "$eol"
  } >"$file"
}
