#!/usr/bin/env bash
# Installs everything the build needs on a Debian bookworm machine (as root):
# the cross toolchain and Wine from apt, and the third-party libraries that
# Debian ships only as source, cross-built for Windows x64 into a cache
# outside the work tree.
#
# Idempotent: a second run checks the packages, finds every library in the
# cache (keyed by its Debian source version and its recipe) and returns in
# about a second. Prints the CMake prefix list of the libraries on its last
# line, for tools/configure.sh.
#
# Environment:
#   SOLVANE_DEPS_CACHE  where built libraries live (default ~/.cache/solvane/deps)

set -euo pipefail

readonly CACHE="${SOLVANE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/solvane/deps}"
readonly TOOLS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly TOOLCHAIN="$TOOLS_DIR/../cmake/mingw-w64-x86_64.cmake"
readonly JOBS="$(nproc)"

readonly APT_PACKAGES=(
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev mingw-w64-tools libz-mingw-w64-dev
  wine64 wine64-tools cmake ninja-build ccache dpkg-dev nasm googletest
  clang-format python3 icu-devtools gcab protobuf-compiler python3-cryptography zip
)

log() { printf '[bootstrap] %s\n' "$*" >&2; }

apt_updated=0
apt_update_once() {
  if [[ $apt_updated == 0 ]]; then
    log "apt-get update"
    apt-get update -q >&2
    apt_updated=1
  fi
}

install_packages() {
  local missing=()
  local package
  for package in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [[ ${#missing[@]} == 0 ]] && return
  apt_update_once
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2
}

# Source packages need a deb-src entry mirroring the existing deb entries.
enable_source_packages() {
  local list=/etc/apt/sources.list.d/solvane-deb-src.sources
  [[ -f $list ]] && return
  local origin=/etc/apt/sources.list.d/debian.sources
  if [[ -f $origin ]]; then
    sed -e 's/^Types: deb$/Types: deb-src/' "$origin" >"$list"
  else
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' >"${list%.sources}.list"
  fi
  apt_updated=0
}

source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1
}

# fetch_source NAME DIR: unpacks the Debian source package NAME into DIR.
fetch_source() {
  local name=$1 dir=$2
  mkdir -p "$dir"
  (cd "$dir" && apt-get source -q "$name" >&2)
}

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >&2
}

recipe_double_conversion() {
  local src=$1 prefix=$2
  cmake_cross -S "$src" -B "$src/_build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
  cmake --build "$src/_build" -j "$JOBS" >&2
  cmake --install "$src/_build" >&2
}

recipe_benchmark() {
  local src=$1 prefix=$2
  cmake_cross -S "$src" -B "$src/_build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DGIT_VERSION=1.7.1 -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
    -DBENCHMARK_ENABLE_WERROR=OFF -DBUILD_SHARED_LIBS=OFF -DHAVE_STD_REGEX=ON \
    -DHAVE_GNU_POSIX_REGEX=OFF -DHAVE_POSIX_REGEX=OFF -DHAVE_STEADY_CLOCK=ON
  cmake --build "$src/_build" -j "$JOBS" >&2
  cmake --install "$src/_build" >&2
}

# A benchmark peer only: its one-file build, static.
recipe_mimalloc() {
  local src=$1 prefix=$2
  mkdir -p "$prefix/lib" "$prefix/include"
  x86_64-w64-mingw32-gcc-posix -O2 -DNDEBUG -DMI_STATIC_LIB -I"$src/include" \
    -c "$src/src/static.c" -o "$src/static.o" >&2
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libmimalloc.a" "$src/static.o"
  cp "$src/include/mimalloc.h" "$prefix/include/"
}

# BoringSSL's own build needs Go and Perl; the source package ships the
# generated files (error data, source lists, Windows x64 NASM assembly), so a
# small CMake list over them builds libcrypto. It installs as the CMake
# package BoringSSL with the target BoringSSL::crypto.
recipe_boringssl() {
  local src=$1 prefix=$2
  mkdir -p "$src/_solvane"
  cat >"$src/_solvane/CMakeLists.txt" <<'LISTS'
cmake_minimum_required(VERSION 3.25)
project(boringssl_crypto LANGUAGES C ASM_NASM)
set(BORINGSSL_ROOT ${BORINGSSL_SOURCE}/)
include(${BORINGSSL_SOURCE}/android-sources.cmake)
add_library(crypto STATIC ${crypto_sources} ${crypto_sources_win_x86_64})
target_compile_definitions(crypto PRIVATE BORINGSSL_IMPLEMENTATION WIN32_LEAN_AND_MEAN NOMINMAX)
target_compile_options(crypto PRIVATE $<$<COMPILE_LANGUAGE:C>:-w>)
target_include_directories(crypto PUBLIC $<BUILD_INTERFACE:${BORINGSSL_SOURCE}/src/include>
                                         $<INSTALL_INTERFACE:include>)
target_link_libraries(crypto INTERFACE ws2_32 advapi32)
set_target_properties(crypto PROPERTIES OUTPUT_NAME boringssl_crypto)
install(TARGETS crypto EXPORT BoringSSLTargets ARCHIVE DESTINATION lib)
install(DIRECTORY ${BORINGSSL_SOURCE}/src/include/openssl DESTINATION include)
install(EXPORT BoringSSLTargets NAMESPACE BoringSSL:: DESTINATION lib/cmake/BoringSSL
        FILE BoringSSLConfig.cmake)
LISTS
  cmake_cross -S "$src/_solvane" -B "$src/_build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBORINGSSL_SOURCE="$src"
  cmake --build "$src/_build" -j "$JOBS" >&2
  cmake --install "$src/_build" >&2
}

# The lite runtime for the package header messages; code is generated with
# the host protoc of protobuf-compiler, so no compiler is cross-built. The
# installed CMake config names the full library too, so both are built.
recipe_protobuf() {
  local src=$1 prefix=$2
  cmake_cross -S "$src" -B "$src/_build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF
  cmake --build "$src/_build" -j "$JOBS" >&2
  cmake --install "$src/_build" >&2
}

# minizip 1.1 ships autotools input only: a small CMake list builds the
# reading side with its Win32 file layer against the mingw zlib. Entries may
# be encrypted, so decryption is switched on (unzip.c switches it off
# unconditionally) and only its pointer-type warning is silenced.
recipe_minizip() {
  local src=$1 prefix=$2
  perl -0pi -e 's/#ifndef NOUNCRYPT\n\s*#define NOUNCRYPT\n#endif\n//' "$src/unzip.c"
  grep -q '#define NOUNCRYPT' "$src/unzip.c" && { log "cannot enable minizip decryption"; exit 1; }
  mkdir -p "$src/_solvane"
  cat >"$src/_solvane/CMakeLists.txt" <<'LISTS'
cmake_minimum_required(VERSION 3.25)
project(minizip LANGUAGES C)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
add_library(minizip STATIC ${MINIZIP_SOURCE}/ioapi.c ${MINIZIP_SOURCE}/unzip.c
                           ${MINIZIP_SOURCE}/iowin32.c)
target_link_libraries(minizip PRIVATE ZLIB::ZLIB)
target_compile_options(minizip PRIVATE -Wno-incompatible-pointer-types)
install(TARGETS minizip ARCHIVE DESTINATION lib)
install(FILES ${MINIZIP_SOURCE}/ioapi.h ${MINIZIP_SOURCE}/unzip.h ${MINIZIP_SOURCE}/iowin32.h
        DESTINATION include/minizip)
LISTS
  cmake_cross -S "$src/_solvane" -B "$src/_build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DMINIZIP_SOURCE="$src"
  cmake --build "$src/_build" -j "$JOBS" >&2
  cmake --install "$src/_build" >&2
}

# Code-page conversion only: ICU's common library and its prebuilt data cut
# down to the alias table and the code pages that archive entry names come in
# (DOS, Windows, Japanese, Chinese, Korean). The host tools of icu-devtools
# stand in for a native ICU build.
recipe_icu() {
  local src=$1 prefix=$2
  local icu=$src/source
  local items=(
    cnvalias.icu
    ibm-437_P100-1995.cnv ibm-737_P100-1997.cnv ibm-775_P100-1996.cnv ibm-850_P100-1995.cnv
    ibm-852_P100-1995.cnv ibm-855_P100-1995.cnv ibm-857_P100-1995.cnv ibm-858_P100-1997.cnv
    ibm-862_P100-1995.cnv ibm-866_P100-1995.cnv
    ibm-5346_P100-1998.cnv ibm-5347_P100-1998.cnv ibm-5348_P100-1997.cnv ibm-5349_P100-1998.cnv
    ibm-5350_P100-1998.cnv ibm-5351_P100-1998.cnv ibm-5352_P100-1998.cnv ibm-5353_P100-1998.cnv
    ibm-5354_P100-1998.cnv ibm-9447_P100-2002.cnv ibm-9448_X100-2005.cnv ibm-9449_P100-2002.cnv
    windows-874-2000.cnv
    ibm-943_P15A-2003.cnv windows-936-2000.cnv windows-949-2000.cnv windows-950-2000.cnv
    ibm-1386_P100-2001.cnv ibm-1363_P11B-1998.cnv ibm-1373_P100-2002.cnv gb18030.cnv
  )
  local full
  full=$(find "$icu/data/in" -maxdepth 1 -name 'icudt*l.dat' | head -n 1)
  local name
  name=$(basename "$full")
  local cut=$src/_data
  mkdir -p "$cut/items"
  printf '%s\n' "${items[@]}" >"$cut/items.txt"
  icupkg -x "$cut/items.txt" -d "$cut/items" "$full" >&2
  # The output's file name sets the item prefix: it keeps the original name.
  (cd "$cut" && icupkg -tl -a items.txt -s items new "$name" >&2)
  cp "$cut/$name" "$full"

  local cross=$src/_cross
  mkdir -p "$cross/bin" "$cross/config"
  local tool
  for tool in icupkg pkgdata genccode gencmn; do
    ln -sf "$(command -v "$tool")" "$cross/bin/$tool"
  done
  {
    echo "CROSS_ICU_VERSION=$(echo "$name" | sed -e 's/^icudt//' -e 's/l\.dat$//')"
    echo 'TOOLEXEEXT='
    echo 'TOOLBINDIR=$(cross_buildroot)/bin'
    echo 'TOOLLIBDIR=$(cross_buildroot)/lib'
    echo 'INVOKE='
    echo 'PKGDATA_INVOKE='
  } >"$cross/config/icucross.mk"
  : >"$cross/config/icucross.inc"

  local build=$src/_build
  mkdir -p "$build/lib" "$build/bin"
  (cd "$build" &&
    "$icu/configure" --host=x86_64-w64-mingw32 --with-cross-build="$cross" \
      CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
      CFLAGS=-O2 CXXFLAGS=-O2 --prefix="$prefix" \
      --enable-static --disable-shared --with-data-packaging=static --disable-tests \
      --disable-samples --disable-extras --disable-icuio --disable-layoutex --disable-tools >&2 &&
    make -j "$JOBS" -C common >&2 && make -j "$JOBS" -C data >&2)
  mkdir -p "$prefix/lib" "$prefix/include"
  cp -r "$icu/common/unicode" "$prefix/include/"
  cp "$build/lib/libsicuuc.a" "$prefix/lib/libsicuuc.a"
  # `make install` would copy a stub; the data library is this one.
  cp "$build/lib/sicudt.a" "$prefix/lib/libsicudt.a"
}

# Abseil's raw logging only, for its abort hook: a small CMake list over the
# two sources it is made of (raw logging and the severity names), with the
# headers of absl/base they include. The full library would take minutes to
# build for nothing that the tree calls.
recipe_abseil() {
  local src=$1 prefix=$2
  mkdir -p "$src/_solvane"
  cat >"$src/_solvane/CMakeLists.txt" <<'LISTS'
cmake_minimum_required(VERSION 3.25)
project(absl_raw_logging LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
add_library(absl_log_severity STATIC ${ABSL_SOURCE}/absl/base/log_severity.cc)
add_library(absl_raw_logging_internal STATIC ${ABSL_SOURCE}/absl/base/internal/raw_logging.cc)
foreach(library absl_log_severity absl_raw_logging_internal)
  target_include_directories(${library} PRIVATE ${ABSL_SOURCE})
  target_compile_definitions(${library} PRIVATE NOMINMAX)
endforeach()
install(TARGETS absl_log_severity absl_raw_logging_internal ARCHIVE DESTINATION lib)
install(DIRECTORY ${ABSL_SOURCE}/absl/base DESTINATION include/absl FILES_MATCHING PATTERN "*.h")
LISTS
  cmake_cross -S "$src/_solvane" -B "$src/_build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DABSL_SOURCE="$src"
  cmake --build "$src/_build" -j "$JOBS" >&2
  cmake --install "$src/_build" >&2
}

# build_dependency PACKAGE RECIPE: prints the install prefix of PACKAGE,
# building it first unless the cache holds this version built by this recipe.
build_dependency() {
  local package=$1 recipe=$2
  local version
  version=$(source_version "$package")
  if [[ -z $version ]]; then
    apt_update_once
    version=$(source_version "$package")
  fi
  [[ -n $version ]] || { log "no source package $package"; exit 1; }
  local recipe_hash
  recipe_hash=$( (declare -f "$recipe" cmake_cross; cat "$TOOLCHAIN") | sha256sum | cut -c1-12)
  local prefix="$CACHE/$package-$version-$recipe_hash"
  if [[ ! -f $prefix/.complete ]]; then
    log "building $package $version"
    local work
    work=$(mktemp -d)
    if ! fetch_source "$package" "$work"; then
      log "fetching $package failed"
      exit 1
    fi
    local src
    src=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    rm -rf "$prefix"
    # This runs inside a command substitution, where errexit is off: a step
    # that failed (a build cut off halfway) would still mark the library built.
    (set -e; "$recipe" "$src" "$prefix")
    local status=$?
    if [[ $status != 0 ]]; then
      log "building $package failed ($status)"
      exit 1
    fi
    touch "$prefix/.complete"
    rm -rf "$work"
  fi
  printf '%s' "$prefix"
}

main() {
  # Several work trees may set up at once: apt and the cache take one at a time.
  mkdir -p "$CACHE"
  exec 9>"$CACHE/.lock"
  flock 9
  install_packages
  enable_source_packages
  mkdir -p "$CACHE"
  local prefixes=()
  prefixes+=("$(build_dependency double-conversion recipe_double_conversion)")
  prefixes+=("$(build_dependency benchmark recipe_benchmark)")
  prefixes+=("$(build_dependency mimalloc recipe_mimalloc)")
  prefixes+=("$(build_dependency android-platform-external-boringssl recipe_boringssl)")
  prefixes+=("$(build_dependency icu recipe_icu)")
  prefixes+=("$(build_dependency protobuf recipe_protobuf)")
  prefixes+=("$(build_dependency minizip recipe_minizip)")
  prefixes+=("$(build_dependency abseil recipe_abseil)")
  local IFS=';'
  printf '%s\n' "${prefixes[*]}"
}

main "$@"
