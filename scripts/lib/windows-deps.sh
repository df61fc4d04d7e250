# shellcheck shell=bash
# Sourced by scripts/windows-deps (and its test): what the Windows program's
# third-party parts are built from, how each is built, and part(), which
# builds one into the cache unless it is there already. Sourcing it defines
# variables and functions only.
#
# A part lives in $cache/NAME-HASH, HASH covering what changes what it
# holds (its key, below): its sources' versions and options, the shell
# functions that build it, the settings of the toolchain file, and the
# versions of the compilers that make its code. Not what merely runs the
# build: a comment in the toolchain file, or a point release of CMake, Ninja
# or make, builds nothing again. It is built in NAME-HASH.partial, and
# renamed only after its last step has succeeded: any command that fails
# fails the part, and a half-built part is never taken for a whole one.

cache=${QUENWICK_CACHE:-$HOME/.cache/quenwick}
jobs=${QUENWICK_JOBS:-$(nproc)}
toolchain=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)/mingw-w64-x86_64.cmake

# ---- what is built --------------------------------------------------------------
# Debian source versions: a version no longer served fails loudly.

# The libraries built with CMake, in this order (libtiff links the other
# two and libdeflate): source package, Debian version, options.
cmake_libs=(
  "zlib           1:1.2.13.dfsg-1"
  "libjpeg-turbo  1:2.1.5-2        -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON \
     -DCMAKE_ASM_NASM_COMPILER=nasm"
  "tiff           4.5.0-6+deb12u4  -DBUILD_SHARED_LIBS=OFF -Dzlib=ON -Dlibdeflate=ON -Djpeg=ON -Dold-jpeg=ON \
     -Djpeg12=OFF -Dpixarlog=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Djbig=OFF -Dlerc=OFF -Dcxx=OFF \
     -Dtiff-opengl=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF"
)
# libdeflate has only a Makefile, Little CMS only autotools.
libdeflate_version=1.14-1
libdeflate_options=(DISABLE_SHARED=1)
lcms2_version=2.14-2+deb12u1
lcms2_options=(--enable-static --disable-shared --without-jpeg --without-tiff --without-zlib)
# Qt's qtbase, static. Without Direct2D, Qt 6.4 leaves the DirectWrite 3 font
# database out of QtGui, yet its windows plug-in still calls it: both go.
# Built for size: the program shows a few small windows, and the installer
# gets smaller and the build a tenth shorter. The widgets, dialogs and
# document formats it never shows are left out (a sixth of the build's time);
# a class the program starts to use then fails its Windows build, never its
# run. Accessibility stays; the offscreen platform the tests use needs
# FreeType, and the Vista style the table view.
qt_version=6.4.2+dfsg-10
qt_options=(-release -optimize-size -static -static-runtime -xplatform win32-g++ -qt-host-path /usr
  -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-glib -no-feature-sql
  -no-feature-network -no-feature-concurrent -no-feature-xml -no-feature-printsupport
  -no-feature-vulkan -no-feature-tabletevent -no-feature-direct2d -no-feature-directwrite3
  -no-feature-graphicsview -no-feature-mdiarea -no-feature-calendarwidget -no-feature-datetimeedit
  -no-feature-dial -no-feature-lcdnumber -no-feature-fontcombobox -no-feature-fontdialog
  -no-feature-colordialog -no-feature-wizard -no-feature-undoview -no-feature-undogroup
  -no-feature-undostack -no-feature-undocommand -no-feature-splashscreen -no-feature-keysequenceedit
  -no-feature-toolbox -no-feature-textbrowser -no-feature-columnview
  -no-feature-style-stylesheet -no-feature-systemtrayicon
  -no-feature-sessionmanager -no-feature-itemmodeltester -no-feature-pdf -no-feature-textodfwriter
  -no-feature-textmarkdownreader -no-feature-textmarkdownwriter -no-feature-movie
  -no-feature-gif -no-feature-ico
  -system-zlib -qt-libpng -no-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype -qpa windows)
# The Windows ExifTool, as the npm registry's package ships it.
exiftool_version=13.64.0

# The cross compilers, as the toolchain file names them.
host_cc=$(sed -n 's/^set(CMAKE_C_COMPILER \(.*\))$/\1/p' "$toolchain")
host_cxx=$(sed -n 's/^set(CMAKE_CXX_COMPILER \(.*\))$/\1/p' "$toolchain")

say() { echo "windows-deps: $*" >&2; }

# cmake_lib NAME: sets the caller's version and options (an array) from
# NAME's row of cmake_libs.
cmake_lib() {
  local row lib row_version row_options
  for row in "${cmake_libs[@]}"; do
    read -r lib row_version row_options <<<"$row"
    if [ "$lib" = "$1" ]; then
      version=$row_version
      read -r -a options <<<"$row_options"
      return 0
    fi
  done
  say "no library $1 in the table"
  return 1
}

# ---- what each part is keyed on ------------------------------------------------

# tool_versions TOOL...: each tool by its own word (its first line).
tool_versions() {
  local tool
  for tool in "$@"; do
    if command -v "$tool" >/dev/null; then
      echo "$tool: $("$tool" --version 2>&1 | sed -n 1p)"
    else
      echo "$tool: absent"
    fi
  done
}

# cross_compilers: the compilers, assembler and linker that make the parts'
# code, and the Windows headers and runtime they build against, by their own
# word and by their Debian packages' versions (MinGW's gcc calls itself
# "12-posix" whatever its patch level).
cross_compilers() {
  tool_versions "$host_cc" "$host_cxx" x86_64-w64-mingw32-as x86_64-w64-mingw32-ld
  dpkg-query -W -f '${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix \
    binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev 2>/dev/null || true
}

# toolchain_settings: the toolchain file's commands, without its comments and
# blank lines (it has no '#' inside a value, nor bracket comments).
toolchain_settings() {
  sed -e 's/[[:space:]]*#.*$//' -e '/^[[:space:]]*$/d' "$toolchain"
}

# cmake_release: CMake's major and minor version, which choose its policies
# and the flags it gives the compilers; a point release changes neither.
cmake_release() {
  cmake --version 2>/dev/null | sed -n '1s/^cmake version \([0-9]*\.[0-9]*\).*/cmake \1/p'
}

# values NAME...: the variables' values, runs of blanks as one (the table
# of libraries may be realigned).
values() { declare -p "$@" | tr -s ' \t' ' '; }

# The keys, one function per part; the parts that link others take their
# folders, whose names hold those parts' keys.
libs_key() {
  values cmake_libs libdeflate_version libdeflate_options lcms2_version lcms2_options
  cross_compilers
  # libjpeg-turbo's SIMD code is assembled with NASM.
  tool_versions nasm
  toolchain_settings
  cmake_release
}
# Qt is built with Debian's own Qt tools (moc, rcc, uic), whose code it holds.
qt_key() {
  values qt_version qt_options
  dpkg-query -W -f '${Package} ${Version}\n' qt6-base-dev-tools 2>/dev/null || true
  echo "libraries: $1"
  cross_compilers
  toolchain_settings
  cmake_release
}
tools_key() {
  values cmake_libs lcms2_version
  echo "libraries: $1"
  cross_compilers
  toolchain_settings
  cmake_release
}
# Fetched as it is: no compiler touches it.
exiftool_key() {
  values exiftool_version
}

# ---- Debian sources -----------------------------------------------------------

# The deb-src entry exists only while the sources are fetched; the script
# that sources this file removes it when it ends (remove_src_list). The parts
# are built in subshells, so each adds it when it needs it.
src_list=/etc/apt/sources.list.d/quenwick-deb-src.sources
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
src_added=0

remove_src_list() { "${sudo[@]}" rm -f "$src_list"; }

add_src_list() {
  [ "$src_added" = 1 ] && return
  # The machine's own mirror for the main archive, as its debian.sources names it.
  local uri
  uri=$(awk '/^URIs:/ { u=$2 } /^Suites:/ && / bookworm( |$)/ { print u; exit }' \
    /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  uri=${uri:-http://deb.debian.org/debian}
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" | "${sudo[@]}" tee "$src_list" >/dev/null
  src_added=1
  say "fetching the source index"
  "${sudo[@]}" apt-get update -qq >&2
}

# unpack NAME VERSION DEST: the Debian source package, patches applied, in DEST.
unpack() {
  local name=$1 version=$2 dest=$3
  local plain=${version#*:}
  local dir="$cache/src/${name}_$plain"
  if [ ! -f "$dir/.fetched" ]; then
    add_src_list
    rm -rf "$dir"
    mkdir -p "$dir"
    say "fetching $name $plain"
    (cd "$dir" && apt-get source -qq --download-only "$name=$version" >&2)
    touch "$dir/.fetched"
  fi
  rm -rf "$dest"
  dpkg-source --no-check -x "$dir"/"${name}_${plain}.dsc" "$dest" >/dev/null
}

# cmake_configure SOURCE PREFIXES OPTIONS...: SOURCE/b configured for Windows
# with the program's own toolchain file, finding what PREFIXES hold.
cmake_configure() {
  local src=$1 prefixes=$2
  shift 2
  cmake -G Ninja -S "$src" -B "$src/b" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQUENWICK_WIN_PREFIXES="$prefixes" -DCMAKE_BUILD_TYPE=Release "$@"
}

# ---- the parts ----------------------------------------------------------------

# zlib, libdeflate, libjpeg-turbo, Little CMS 2 and libtiff, into $1.
build_libs() {
  local prefix=$1 work=$2
  local row name version options
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/licenses"

  unpack libdeflate "$libdeflate_version" "$work/libdeflate"
  make -C "$work/libdeflate" -j "$jobs" CC="$host_cc" AR=x86_64-w64-mingw32-ar "${libdeflate_options[@]}" \
    libdeflatestatic.lib
  cp "$work/libdeflate/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  cp "$work/libdeflate/libdeflate.h" "$prefix/include/"
  cp "$work/libdeflate/COPYING" "$prefix/licenses/libdeflate.txt"

  unpack lcms2 "$lcms2_version" "$work/lcms2"
  (
    cd "$work/lcms2"
    ./configure -q --host=x86_64-w64-mingw32 CC="$host_cc" --prefix="$prefix" "${lcms2_options[@]}"
    make -j "$jobs"
    make install
  )
  cp "$work/lcms2/COPYING" "$prefix/licenses/lcms2.txt"

  for row in "${cmake_libs[@]}"; do
    read -r name _ <<<"$row"
    cmake_lib "$name"
    unpack "$name" "$version" "$work/$name"
    cmake_configure "$work/$name" "$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" "${options[@]}"
    if [ "$name" = zlib ]; then
      # The dfsg tarball lacks win32/zlib1.rc, so only the static library is built.
      cmake --build "$work/zlib/b" -j "$jobs" --target zlibstatic
      cp "$work/zlib/b/libzlibstatic.a" "$prefix/lib/libz.a"
      cp "$work/zlib/zlib.h" "$work/zlib/b/zconf.h" "$prefix/include/"
    else
      cmake --build "$work/$name/b" -j "$jobs"
      cmake --install "$work/$name/b"
    fi
  done

  # The licences of what the program links, for the package.
  cp "$work/zlib/debian/copyright" "$prefix/licenses/zlib.txt"
  cp "$work/libjpeg-turbo/LICENSE.md" "$prefix/licenses/libjpeg-turbo.md"
  cp "$work/tiff/LICENSE.md" "$prefix/licenses/libtiff.md"
}

# Qt's qtbase, static, with Debian's host Qt tools, into $1.
build_qt() {
  local prefix=$1 work=$2 libs=$3
  unpack qt6-base "$qt_version" "$work/qtbase"
  mkdir -p "$work/qtbase/b" "$prefix/licenses"
  (
    cd "$work/qtbase/b"
    ../configure -prefix "$prefix" "${qt_options[@]}" -- \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUENWICK_WIN_PREFIXES="$libs"
  )
  cmake --build "$work/qtbase/b" -j "$jobs"
  cmake --install "$work/qtbase/b"
  cp "$work/qtbase/LICENSES/LGPL-3.0-only.txt" "$prefix/licenses/Qt-LGPL-3.0.txt"
  cp "$work/qtbase/LICENSES/GPL-3.0-only.txt" "$prefix/licenses/Qt-GPL-3.0.txt"
  cp "$work/qtbase/debian/copyright" "$prefix/licenses/Qt-copyright.txt"
}

# The reference tools that the tests run beside the program, for Windows:
# libtiff's tiffcp (files as other writers lay them out) and Little CMS's
# tificc (an independent colour transform), linked with the libraries in $3.
build_tools() {
  local prefix=$1 work=$2 libs=$3
  local version options
  mkdir -p "$prefix/bin"

  cmake_lib tiff
  unpack tiff "$version" "$work/tiff"
  # The library's own options, and its tools after all (a later -D wins).
  cmake_configure "$work/tiff" "$libs" "${options[@]}" -Dtiff-tools=ON
  cmake --build "$work/tiff/b" -j "$jobs" --target tiffcp
  cp "$work/tiff/b/tools/tiffcp.exe" "$prefix/bin/"

  unpack lcms2 "$lcms2_version" "$work/lcms2"
  local u="$work/lcms2/utils"
  "$host_cc" -O2 -static -I"$work/lcms2/include" -I"$u/common" -I"$libs/include" \
    "$u/tificc/tificc.c" "$u/common/xgetopt.c" "$u/common/vprf.c" \
    -L"$libs/lib" -ltiff -ldeflate -ljpeg -lz -llcms2 -o "$prefix/bin/tificc.exe"
}

# The Windows ExifTool, as the npm registry's package ships it, into $1.
fetch_exiftool() {
  local prefix=$1 work=$2
  (cd "$work" && npm pack --silent "exiftool-vendored.exe@$exiftool_version" >/dev/null)
  tar -xzf "$work"/exiftool-vendored.exe-"$exiftool_version".tgz -C "$work"
  mkdir -p "$prefix/licenses"
  cp -r "$work/package/bin/exiftool.exe" "$work/package/bin/exiftool_files" "$prefix/"
  cp "$work/package/LICENSE" "$prefix/licenses/exiftool-vendored.txt" 2>/dev/null || true
}

# The helpers that shape what the build functions make, part of every part's key.
build_helpers=(cmake_lib unpack cmake_configure)

# part NAME KEY FUNCTION ARGS...: prints the folder of the complete part NAME,
# after building it with FUNCTION PREFIX WORK ARGS... when it is missing. KEY
# holds the values FUNCTION builds from (a *_key function's output); the
# functions that build are added to it. Exits the shell, with the end of the
# build's log, when a command of the build fails. Call it as DIR=$(part ...),
# outside any condition.
part() {
  local name=$1 key=$2 fn=$3
  shift 3
  local hash
  hash=$( { echo "$key"; declare -f "$fn" "${build_helpers[@]}"; } | sha256sum | cut -c1-12)
  local dest="$cache/$name-$hash"
  if [ ! -d "$dest" ]; then
    local partial="$dest.partial" work="$cache/work-$name"
    rm -rf "$partial" "$work"
    mkdir -p "$partial" "$work"
    say "building $name (log: $cache/$name.log)"
    local start=$SECONDS rc
    # In a subshell with errexit of its own, outside any condition: called
    # from an if, a ! or a ||, bash would ignore errexit throughout the
    # function, and a failed step followed by one that works would pass.
    set +e
    (
      set -euo pipefail
      "$fn" "$partial" "$work" "$@"
    ) >"$cache/$name.log" 2>&1
    rc=$?
    set -e
    if [ "$rc" -ne 0 ]; then
      say "building $name failed (status $rc); the end of its log:"
      tail -n 30 "$cache/$name.log" >&2
      exit 1
    fi
    mv "$partial" "$dest"
    rm -rf "$work"
    say "$name built in $((SECONDS - start)) s"
  fi
  echo "$dest"
}
