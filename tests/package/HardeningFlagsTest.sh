#!/usr/bin/env bash
# The hardening flags a builder's environment gives the build: a small project that includes
# cmake/KelvoHardening.cmake as the top level does is configured in a temporary folder under each
# row's DEB_BUILD_OPTIONS and DEB_BUILD_MAINT_OPTIONS, its compile command read from
# compile_commands.json and its program built and read with readelf. Needs dpkg-buildflags.
#   HardeningFlagsTest.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
command -v dpkg-buildflags >/dev/null || { echo "SKIP: no dpkg-buildflags"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

mkdir "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(HardeningProbe LANGUAGES CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
list(APPEND CMAKE_MODULE_PATH "$source_dir/cmake")
set(KELVO_HARDEN ON)
include(KelvoHardening)
add_executable(probe probe.cpp)
EOF
# A copy into a fixed-size buffer, so the checked calls have something to check.
cat >"$work/probe/probe.cpp" <<'EOF'
#include <cstdio>
#include <cstring>
int main(int argc, char** argv) {
    char buffer[16];
    std::strcpy(buffer, argc > 1 ? argv[1] : "probe");
    std::puts(buffer);
    return 0;
}
EOF

# Only the row's own settings reach dpkg-buildflags and the compiler.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
while read -r name; do unset "$name"; done < <(env | sed -n 's/^\(DEB_[A-Z_]*\)=.*/\1/p')

# One row: its name, DEB_BUILD_OPTIONS, DEB_BUILD_MAINT_OPTIONS, then what the compile command
# and the program must show (all given, or none):
#   opt       the optimisation level that takes effect (the last -O)
#   protector -fstack-protector-strong is given
#   fortify   -D_FORTIFY_SOURCE=2 is given
#   now       the program is bound at start (BIND_NOW) with read-only relocations
#   other     a flag from a key of DEB_BUILD_MAINT_OPTIONS other than hardening=
check() {
    local row=$1 options=$2 maint=$3 opt=$4 protector=$5 fortify=$6 now=$7 other=$8
    local build="$work/build-$row"
    DEB_BUILD_OPTIONS=$options DEB_BUILD_MAINT_OPTIONS=$maint cmake -S "$work/probe" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" >"$work/$row.log" 2>&1 ||
        { cat "$work/$row.log"; fail "$row: cmake failed"; }
    cmake --build "$build" >>"$work/$row.log" 2>&1 || { cat "$work/$row.log"; fail "$row: the probe did not build"; }
    local command
    command=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[0]["command"])' "$build/compile_commands.json")
    local flags=" $command "
    local last_opt
    last_opt=$(grep -oE '(^| )-O[0-9sgz]?( |$)' <<<"$command" | tail -1 | tr -d ' ')
    local has_protector=no has_fortify=no has_now=no has_other=no
    [[ "$flags" != *" -fstack-protector-strong "* ]] || has_protector=yes
    [[ "$flags" != *" -D_FORTIFY_SOURCE=2 "* ]] || has_fortify=yes
    readelf -dW "$build/probe" | grep -Eq '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' &&
        readelf -lW "$build/probe" | grep -q GNU_RELRO && has_now=yes
    [[ "$flags" != *" -flto=auto "* ]] || has_other=yes
    local got="$last_opt $has_protector $has_fortify $has_now $has_other"
    [ "$got" = "$opt $protector $fortify $now $other" ] ||
        fail "$row: got opt protector fortify now other = $got, not $opt $protector $fortify $now $other; $command"
    echo "$row: $got"
}

#   row                  DEB_BUILD_OPTIONS  DEB_BUILD_MAINT_OPTIONS                       opt protector fortify now other
while IFS='|' read -r row options maint expected; do
    # shellcheck disable=SC2086 # the expectations are words
    check "$row" "$options" "$maint" $expected
done <<'ROWS'
default|||-O2 yes yes yes no
no-stack-protector||hardening=-stackprotector|-O2 no yes yes no
two-hardening-keys||hardening=-fortify optimize=+lto hardening=-stackprotector|-O2 no no yes yes
no-bindnow||hardening=-bindnow|-O2 yes yes no no
noopt|noopt||-O0 yes no yes no
noopt-among-others|parallel=4 noopt nocheck|hardening=-format|-O0 yes no yes no
ROWS
