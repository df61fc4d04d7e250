# Sourced by the scripts that set up a data folder for Quenwick.

# write_quenwick_config [--crlf] FILE [KEY=VALUE...]: Quenwick's config.ini as the
# program writes it (the section line, every key in the program's order, an
# empty line) and as a set-up machine has it: the disclaimer accepted, every
# other key at the program's default, the values given in place of these (a
# later one for the same key wins). --crlf ends the lines as on Windows.
# Written by the build's own write_quenwick_config (tests/fixtures/config_writer),
# which takes the keys and defaults from the program: $QUENWICK_CONFIG_WRITER,
# by default the one in build/.
write_quenwick_config() {
  local writer=${QUENWICK_CONFIG_WRITER:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/bin/write_quenwick_config}
  if [ ! -x "$writer" ]; then
    echo "write_quenwick_config: $writer is missing (cmake --build build --target write_quenwick_config)" >&2
    return 1
  fi
  "$writer" "$@"
}
