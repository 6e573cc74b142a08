#!/usr/bin/env bash
# Installs the Debian packages the agent needs. Usage: install-deps.sh [runtime|all]
#   runtime: what building the agent (with its dashboard) and running it need;
#   all (the default): that, plus what the tests, fuzzing and benchmarks use.
# Idempotent: packages already present are left alone, so a warm machine costs one dpkg query.
set -euo pipefail

set_name=${1:-all}
case "$set_name" in
  runtime|all) ;;
  *) echo "install-deps: unknown set '$set_name' (runtime or all)" >&2; exit 2 ;;
esac

runtime_packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libfmt-dev libsqlite3-dev libpcap-dev libmaxminddb-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  # The connect-time owner program: compiled for BPF by clang, its skeleton made by bpftool, loaded by libbpf.
  clang-19 bpftool libbpf-dev
  # Run by the agent: the firewall backend, route tracing, and the trust roots of its HTTPS downloads.
  nftables traceroute ca-certificates
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-19-dev
  sqlite3 mmdb-bin libmaxmind-db-writer-perl openssl
  iproute2 tcpdump tcpreplay procps
  wrk curl ccache python3-aiosmtpd stress-ng
  # Real programs the detection and stop tests run (they skip without them): ncat, dig, sshd, the
  # flood generator and the clock shifter.
  ncat dnsutils openssh-server hping3 faketime
  # The test programs are linked by lld: it takes under half of ld.bfd's time.
  lld
  # The layout check of the sources.
  clang-format-19
  chromium
)

packages=("${runtime_packages[@]}")
if [ "$set_name" = all ]; then
  packages+=("${test_packages[@]}")
fi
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
