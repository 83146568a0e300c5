# Sourced by the benchmarks (bash) inside their private mount namespace.
# shellcheck shell=bash

# /etc becomes an overlay: the host's /etc below, the writes in a tmpfs at
# $1/mnt, so nothing of the host is touched.
private_etc() {
	mount -t tmpfs -o mode=0755 bench-tmp "$1/mnt"
	mkdir -p "$1/mnt/upper" "$1/mnt/work"
	mount -t overlay bench-etc -o "lowerdir=/etc,upperdir=$1/mnt/upper,workdir=$1/mnt/work" /etc
}

# The caches and list files of bench/gen/gen.py's configuration in $1/data,
# at the program's real paths.
install_gen_data() {
	mkdir -p /etc/xray/subs /etc/xray/lists
	cp "$1"/data/subs/*.json /etc/xray/subs/
	cp "$1"/data/lists/*.txt /etc/xray/lists/
}
