# Stand-in for OpenWrt's /lib/functions/procd.sh (installed there in the
# script tests), written from what init scripts rely on: what a script
# declares reaches procd as the router sends it, one JSON message per call of
# `ubus call service set|delete`, which the ubus stand-in checks and keeps.
#
#   procd_open_service NAME [SCRIPT] ... procd_close_service [set|add]
#       {"name", "script", "instances", "triggers", "data"}; service_triggers
#       of the script is called on the way, as on the router
#   procd_open_instance [NAME] / procd_set_param / procd_append_param /
#   procd_close_instance
#       one entry of "instances"; parameters: command, file, netdev, respawn
#       (lists), env (NAME=VALUE table), stdout, stderr (booleans)
#   procd_add_reload_trigger PACKAGE...
#       ["config.change", ["if", ["eq", "package", PACKAGE],
#        ["run_script", "/etc/init.d/NAME", "reload"]], 1000]
#   procd_open_trigger / procd_close_trigger   grouping only
#   procd_kill NAME [INSTANCE]                 {"name"[, "instance"]} to delete
#   procd_lock                                 flock on /var/lock/procd_NAME.lock,
#                                              fd 1000, held until the script ends
# Anything else is not there, so a script that needs more fails loudly.
# shellcheck shell=dash
# initscript is rc.common's; busybox ash takes descriptor 1000, as the
# router's own procd_lock uses it.
# shellcheck disable=SC2154,SC3023

_procd_str() {
	case "$1" in
	*"$(printf '\t')"* | *"
"*) echo "procd (stand-in): control character in \"$1\"" >&2; return 1 ;;
	esac
	printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"
}

_procd_list() {
	local out="" v
	for v in "$@"; do
		out="${out:+$out,}$(_procd_str "$v")" || return 1
	done
	printf '[%s]' "$out"
}

procd_lock() {
	local basescript service
	basescript=$(readlink "$initscript")
	service=${basescript:-$initscript}
	service=${service##*/}
	# Held already: by this script, or by the one that started it.
	flock -n 1000 >/dev/null 2>&1 && return 0
	exec 1000>"/var/lock/procd_$service.lock"
	flock 1000 || logger "warning: procd flock for $service failed"
}

procd_open_service() {
	_PROCD_NAME=$1
	_PROCD_SCRIPT=$2
	_PROCD_INSTANCES=
	_PROCD_TRIGGERS=
	_PROCD_SEQ=0
}

procd_close_service() {
	local msg
	service_triggers
	msg="{\"name\":$(_procd_str "$_PROCD_NAME")"
	[ -n "$_PROCD_SCRIPT" ] && msg="$msg,\"script\":$(_procd_str "$_PROCD_SCRIPT")"
	msg="$msg,\"instances\":{$_PROCD_INSTANCES},\"triggers\":[$_PROCD_TRIGGERS],\"data\":{}}"
	ubus call service "${1:-set}" "$msg"
}

procd_open_instance() {
	_PROCD_SEQ=$((_PROCD_SEQ + 1))
	_PROCD_INSTANCE=${1:-instance$_PROCD_SEQ}
	_PROCD_PARAMS=
}

# Parameters are kept as ready JSON members, one per type, in
# _PROCD_P_<type>; lists and tables keep their items apart for append.
procd_set_param() {
	local type=$1
	shift
	case "$type" in
	command | file | netdev | respawn)
		eval "_PROCD_P_$type=\$(_procd_list \"\$@\")" ;;
	env)
		local kv items=""
		for kv in "$@"; do
			items="${items:+$items,}$(_procd_str "${kv%%=*}"):$(_procd_str "${kv#*=}")"
		done
		_PROCD_P_env="{$items}" ;;
	stdout | stderr)
		eval "_PROCD_P_$type=\$1" ;;
	*)
		echo "procd (stand-in): unsupported parameter $type" >&2
		return 1 ;;
	esac
	list_contains _PROCD_PARAMS "$type" || _PROCD_PARAMS="$_PROCD_PARAMS $type"
}

procd_append_param() {
	local type=$1 cur add
	shift
	case "$type" in
	command | file | netdev | respawn) ;;
	*)
		echo "procd (stand-in): unsupported parameter $type to append" >&2
		return 1 ;;
	esac
	eval "cur=\${_PROCD_P_$type}"
	if [ -z "$cur" ]; then
		procd_set_param "$type" "$@"
		return
	fi
	[ $# -gt 0 ] || return 0
	add=$(_procd_list "$@") || return 1
	cur="${cur%\]},${add#\[}"
	eval "_PROCD_P_$type=\$cur"
}

procd_close_instance() {
	local body="" type v
	for type in $_PROCD_PARAMS; do
		eval "v=\$_PROCD_P_$type"
		case "$type" in
		stdout | stderr) [ "$v" = 1 ] && v=true || v=false ;;
		esac
		body="${body:+$body,}\"$type\":$v"
		unset "_PROCD_P_$type"
	done
	_PROCD_INSTANCES="${_PROCD_INSTANCES:+$_PROCD_INSTANCES,}$(_procd_str "$_PROCD_INSTANCE"):{$body}"
}

procd_open_trigger() {
	return 0
}

procd_close_trigger() {
	return 0
}

procd_add_reload_trigger() {
	local basescript name pkg
	basescript=$(readlink "$initscript")
	name=${basescript:-$initscript}
	name=${name##*/}
	for pkg in "$@"; do
		_PROCD_TRIGGERS="${_PROCD_TRIGGERS:+$_PROCD_TRIGGERS,}[\"config.change\",[\"if\",[\"eq\",\"package\",$(_procd_str "$pkg")],[\"run_script\",$(_procd_str "/etc/init.d/$name"),\"reload\"]],1000]"
	done
}

procd_kill() {
	local msg
	msg="{\"name\":$(_procd_str "$1")"
	[ -n "$2" ] && msg="$msg,\"instance\":$(_procd_str "$2")"
	ubus call service delete "$msg}"
}
