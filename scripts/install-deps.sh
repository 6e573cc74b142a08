#!/usr/bin/env bash
# Installs every Debian package the agent, its tests and its benchmarks use.
# Idempotent: packages already present are left alone, so a warm machine costs one dpkg query.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libfmt-dev libsqlite3-dev sqlite3 libpcap-dev libmaxminddb-dev mmdb-bin libmaxmind-db-writer-perl
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  iproute2 nftables tcpdump tcpreplay traceroute ca-certificates procps
  wrk curl ccache python3-aiosmtpd
  chromium
)
# The dashboard's build and tests need Node and npm; a machine that has them (from any source) keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists at all; an old list may not know the packages.
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ] \
   || ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
