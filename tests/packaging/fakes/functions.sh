# Stand-in for OpenWrt's /lib/functions.sh (installed there in the script
# tests): the helpers through which init scripts read their configuration,
# with the interface and the results of the router's own, written from what
# the scripts rely on.
#
# config_load PACKAGE evaluates `uci -S -n export PACKAGE`: every section
# (anonymous ones under uci's cfgNNNNNN names) is added to CONFIG_SECTIONS in
# file order, its type kept as option TYPE, every option as the variable
# CONFIG_<section>_<option>, and every list as the same variable holding its
# values joined by single spaces.
# shellcheck shell=dash disable=SC2034

CONFIG_SECTIONS=
CONFIG_SECTION=

config_load() {
	local data
	CONFIG_SECTIONS=
	CONFIG_SECTION=
	data=$(uci -S -n export "$1" 2>/dev/null) || return 1
	eval "$data"
}

package() {
	return 0
}

config() {
	CONFIG_SECTION=$2
	CONFIG_SECTIONS="${CONFIG_SECTIONS:+$CONFIG_SECTIONS }$2"
	config_set "$2" TYPE "$1"
}

option() {
	local name=$1
	shift
	config_set "$CONFIG_SECTION" "$name" "$*"
}

list() {
	local name=$1 cur
	shift
	config_get cur "$CONFIG_SECTION" "$name"
	config_set "$CONFIG_SECTION" "$name" "${cur:+$cur }$*"
}

# Names that are not shell identifiers are ignored, as the router does: they
# would reach eval.
config_set() {
	case "$1$2" in
	*[!A-Za-z0-9_]*) return 0 ;;
	esac
	eval "CONFIG_${1}_${2}=\$3"
}

# config_get VAR SECTION OPTION [DEFAULT]  sets VAR (DEFAULT when empty)
# config_get SECTION OPTION                prints the value
config_get() {
	case "$2${3:-$1}" in
	*[!A-Za-z0-9_]*) return 0 ;;
	esac
	case "$3" in
	'') eval "echo \"\${CONFIG_${1}_${2}}\"" ;;
	*) eval "$1=\${CONFIG_${2}_${3}:-\$4}" ;;
	esac
}

# The router's truth words, lower case only; anything else is the default.
get_bool() {
	case "$1" in
	1 | on | true | yes | enabled) printf 1 ;;
	0 | off | false | no | disabled) printf 0 ;;
	*) printf '%s' "$2" ;;
	esac
}

config_get_bool() {
	local v
	config_get v "$2" "$3" "$4"
	eval "$1=\$(get_bool \"\$v\" \"\$4\")"
}

# config_foreach FUNCTION [TYPE [ARG...]]: FUNCTION SECTION ARG... for every
# section (of TYPE), in file order.
config_foreach() {
	local fn=$1 type=$2 sec t
	if [ $# -ge 2 ]; then shift 2; else shift $#; fi
	for sec in $CONFIG_SECTIONS; do
		config_get t "$sec" TYPE
		[ -n "$type" ] && [ "$t" != "$type" ] && continue
		"$fn" "$sec" "$@"
	done
}

# list_contains VAR WORD: whether WORD is one of the space-separated words
# held by the variable VAR.
list_contains() {
	local v
	eval "v=\" \${$1} \""
	case "$v" in
	*" $2 "*) return 0 ;;
	esac
	return 1
}
