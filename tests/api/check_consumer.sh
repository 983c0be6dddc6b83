#!/bin/sh
# Installs the build into a scratch prefix, builds a host program against it with
# pkg-config alone, and runs it on the simulated bus.
# usage: check_consumer.sh <build-dir> <consumer.c>
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$1" --prefix "$scratch/prefix" >/dev/null
libdir=$(find "$scratch/prefix" -name brelk.pc -exec dirname {} \; | head -n 1)
export PKG_CONFIG_PATH="$libdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
cc -std=c11 -Wall -Werror "$2" -o "$scratch/consumer" $(pkg-config --cflags --libs brelk glib-2.0)
LD_LIBRARY_PATH="$scratch/prefix/lib" BRELK_SIM=loopback "$scratch/consumer"
