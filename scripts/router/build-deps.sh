#!/usr/bin/env bash
# Builds, for one router CPU, the static libraries that the program and its
# unit tests link, from Debian's source packages, with the zig toolchain and
# in the flavour OpenWrt builds them (libcurl on mbedTLS, no threaded
# resolver, no verbose strings). Installs them into CACHE/CPU/prefix and
# writes compiler wrappers into CACHE/CPU/bin. A library already built from
# the same source and options is not built again.
# Usage: scripts/router/build-deps.sh CPU [SET]
#   CPU: x86_64 mipsel mips aarch64 arm; SET: mbedtls2 (default), mbedtls3
#   (env.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"

cpu=${1:?usage: build-deps.sh CPU}
target=${ZIG_TARGET[$cpu]:?unknown CPU $cpu}
mcpu=${ZIG_CPU[$cpu]}
libs=${2:-mbedtls2}
[ -n "${LIB_MBEDTLS[$libs]:-}" ] || { echo "unknown library set $libs" >&2; exit 2; }
jobs=${JOBS:-$(nproc)}
root=$CACHE/$cpu${LIB_SUFFIX[$libs]}
prefix=$root/prefix

# One builder of the cache at a time: several trees may build at once, and
# two builds of one library into one prefix would mix their files.
mkdir -p "$CACHE"
exec 8>"$CACHE/.deps-lock"
flock 8

bash "$here/install-zig.sh"
mbedtls_src=${LIB_MBEDTLS[$libs]}
curl_src=${LIB_CURL[$libs]}
bash "$here/fetch-sources.sh" "$mbedtls_src" c-ares "$curl_src" re2 googletest libyaml
# NAME:SUITE:SERIES is unpacked as NAME-SERIES (fetch-sources.sh).
srcdir() {
  local p suite series
  IFS=: read -r p suite series <<<"$1"
  echo "$p${series:+-$series}"
}

# Compiler wrappers: CMake takes a compiler as one path. -Os everywhere, also
# when CMake only checks the compiler, so that zig builds its C++ runtime and
# musl once per CPU (it keys them by the optimisation mode).
mkdir -p "$root/bin" "$prefix"
for tool in cc c++; do
  cat >"$root/bin/$tool" <<WRAP
#!/bin/sh
exec "$ZIG" $tool -target $target -mcpu=$mcpu -Os "\$@"
WRAP
done
for tool in ar ranlib; do
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$ZIG" "$tool" >"$root/bin/$tool"
done
chmod +x "$root/bin/"*

# The JSON library is headers only, the same for every CPU: Debian's own.
if [ ! -f "$prefix/include/nlohmann/json.hpp" ]; then
  mkdir -p "$prefix/include"
  cp -r /usr/include/nlohmann "$prefix/include/"
fi

cmake_common=(
  -G Ninja
  -DCMAKE_BUILD_TYPE=MinSizeRel
  -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake"
  -DROUTER_CPU="$cpu"
  -DROUTER_LIBS="${LIB_SUFFIX[$libs]#-}"
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_TESTING=OFF
)

# build NAME SOURCE [CMAKE OPTIONS...]: configures, builds and installs one
# library from CACHE/src/SOURCE.
build() {
  local name=$1
  local src=$CACHE/src/$2
  shift 2
  local stamp
  stamp="$(cat "$src/.complete") $target $mcpu${LIB_SUFFIX[$libs]:+ ${LIB_SUFFIX[$libs]#-}} $*"
  [ "$(cat "$root/.built-$name" 2>/dev/null)" = "$stamp" ] && return 0
  echo "== $cpu$([ "$libs" = mbedtls2 ] || echo " ($libs)"): $(cat "$src/.complete")"
  local dir=$root/build-$name
  rm -rf "$dir"
  cmake -S "$src" -B "$dir" "${cmake_common[@]}" "$@" >"$root/$name.log" 2>&1 ||
    { tail -n 30 "$root/$name.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >>"$root/$name.log" 2>&1 || { tail -n 30 "$root/$name.log"; return 1; }
  cmake --install "$dir" >>"$root/$name.log" 2>&1 || { tail -n 30 "$root/$name.log"; return 1; }
  rm -rf "$dir"
  echo "$stamp" >"$root/.built-$name"
}

# mbedTLS: the library alone, as OpenWrt's.
build mbedtls "$(srcdir "$mbedtls_src")" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
  -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON
build c-ares c-ares -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
# libcurl as OpenWrt configures it by default, less what the program never
# uses (other protocols, HTTP/2, compression): mbedTLS, no threaded resolver,
# no verbose strings, the CA bundle at OpenWrt's path.
build curl "$(srcdir "$curl_src")" -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF -DENABLE_THREADED_RESOLVER=OFF \
  -DCURL_DISABLE_VERBOSE_STRINGS=ON -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=none -DCURL_WERROR=OFF \
  -DPICKY_COMPILER=OFF -DCMAKE_PREFIX_PATH="$prefix" -DMBEDTLS_INCLUDE_DIRS="$prefix/include" \
  -DMBEDTLS_LIBRARY="$prefix/lib/libmbedtls.a" -DMBEDX509_LIBRARY="$prefix/lib/libmbedx509.a" \
  -DMBEDCRYPTO_LIBRARY="$prefix/lib/libmbedcrypto.a"
# Debian's re2 source leaves out the generated tables: they are made as
# Debian makes them, from its unicode-data package.
re2=$CACHE/src/re2
if [ ! -f "$re2/re2/unicode_groups.cc" ]; then
  (cd "$re2/re2" && perl make_perl_groups.pl >perl_groups.cc.tmp && mv perl_groups.cc.tmp perl_groups.cc &&
    python3 make_unicode_casefold.py >unicode_casefold.cc.tmp && mv unicode_casefold.cc.tmp unicode_casefold.cc &&
    python3 make_unicode_groups.py >unicode_groups.cc.tmp && mv unicode_groups.cc.tmp unicode_groups.cc)
fi
build re2 re2 -DRE2_BUILD_TESTING=OFF
build googletest googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
# libyaml, the reader of Clash profiles: the library alone, as OpenWrt's.
build libyaml libyaml -DBUILD_TESTING=OFF -DINSTALL_CMAKE_DIR=lib/cmake/yaml
# What the TLS side was built from, for the reports of router-test.
echo "$(cat "$CACHE/src/$(srcdir "$mbedtls_src")/.complete"), $(cat "$CACHE/src/$(srcdir "$curl_src")/.complete")" \
  >"$root/.libraries"
