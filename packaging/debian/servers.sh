# The VPN servers the daemon made, from its server records
# (<transport>--<name>.json): one line "UNIT CONFIG" each, CONFIG "-" when
# the server has no configuration file of its own.
runtime_servers() {
	for record in /var/lib/zund-vpn-runtime/vpn/servers/*--*.json; do
		[ -f "$record" ] || continue
		base=${record##*/}
		base=${base%.json}
		transport=${base%%--*}
		name=${base#*--}
		case $name in
		'' | .* | *[!A-Za-z0-9_.-]*) continue ;;
		esac
		case $transport in
		wireguard) echo "wg-quick@$name.service /etc/wireguard/$name.conf" ;;
		amneziawg)
			echo "awg-quick@$name.service /etc/amnezia/amneziawg/$name.conf"
			echo "brenix-awg-v2-userspace@$name.service /etc/amnezia/amneziawg/$name.conf"
			;;
		amneziawgv3) echo "brenix-awg-v3@$name.service /etc/amnezia/amneziawg-v3/$name.conf" ;;
		openvpn) echo "openvpn-server@$name.service /etc/openvpn/server/$name.conf" ;;
		l2tp) echo "brenix-l2tp-server@$name.service -" ;;
		pptp) echo "brenix-pptp-server@$name.service -" ;;
		esac
	done
}

# Without the daemon a server would run without the client firewall, and
# after a reboot come up with none at all: stop and disable every one.
stop_servers() {
	runtime_servers | while read -r unit config; do
		if [ -d /run/systemd/system ]; then
			systemctl stop "$unit" >/dev/null 2>&1 || true
		fi
		systemctl disable "$unit" >/dev/null 2>&1 || true
	done
}

# Purge: the servers' configuration files (their private keys) and the
# drop-ins the daemon put beside their units.
remove_server_files() {
	runtime_servers | while read -r unit config; do
		[ "$config" = - ] || rm -f "$config"
		rm -f "/etc/systemd/system/$unit.d/brenix-corporate.conf"
		rmdir "/etc/systemd/system/$unit.d" 2>/dev/null || true
	done
}
