#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: quiet and offline when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config git python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  libssl-dev openssl libsoci-dev libpq-dev postgresql postgresql-contrib tzdata
  rapidjson-dev nlohmann-json3-dev libmimalloc-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libmp3lame-dev libtwolame-dev libsoxr-dev libcurl4-openssl-dev
  sox lame ffmpeg procps icecast2
  libzip-dev unzip libsqlite3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
