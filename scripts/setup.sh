#!/usr/bin/env bash
# Prepares a machine for building and testing morvek: the Debian packages the
# build needs and a CPython 3.8 virtual environment with pinned PyPI packages.
# Safe to run repeatedly: every step is skipped when it is already done.
#
#   MORVEK_PYTHON  interpreter to build the environment from (default: python3.8
#                  on PATH, else the newest pyenv 3.8.x)
#   MORVEK_VENV    where the environment lives (default: .venv in the project)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${MORVEK_VENV:-$root/.venv}

debian_packages=(
  build-essential pkg-config git openssl
  libeigen3-dev nlohmann-json3-dev libexpected-dev
  libcpp-httplib-dev libssl-dev
  libfcl-dev liburdfdom-dev libassimp-dev
  libgtest-dev libgmock-dev
)

python_packages=(
  pybind11==2.13.6 numpy==1.24.4 pytest==8.3.5 websockets==13.1 matplotlib==3.7.5
  cmake==3.31.6 ninja==1.11.1.4 scikit-build-core==0.11.6
)

# The relay needs Boost 1.81 or newer (per-message compression switch).
boost_minimum=1.81
boost_fallback=libboost1.81-dev

say() { printf '[setup] %s\n' "$*"; }

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Whether a Boost development package of at least the minimum version is
# installed: the default one when it is new enough, or the versioned fallback.
has_boost() {
  local version
  version=$(dpkg-query -W -f='${Version}' libboost-dev 2>/dev/null || true)
  if is_installed libboost-dev && dpkg --compare-versions "$version" ge "$boost_minimum"; then
    return 0
  fi
  is_installed "$boost_fallback"
}

# Debian 13 and later: the default libboost-dev is new enough. Debian 12: its
# default is 1.74, so the versioned package is taken (apt removes the
# conflicting 1.74 development packages). Needs the package lists.
boost_package() {
  local candidate
  candidate=$(apt-cache policy libboost-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
  if [ -n "$candidate" ] && [ "$candidate" != "(none)" ] \
      && dpkg --compare-versions "$candidate" ge "$boost_minimum"; then
    echo libboost-dev
  elif apt-cache show "$boost_fallback" >/dev/null 2>&1; then
    echo "$boost_fallback"
  else
    say "no Boost development package of version $boost_minimum or newer is available" >&2
    exit 1
  fi
}

install_debian_packages() {
  local missing=()
  for p in "${debian_packages[@]}"; do
    is_installed "$p" || missing+=("$p")
  done
  local need_boost=0
  has_boost || need_boost=1
  [ ${#missing[@]} -eq 0 ] && [ $need_boost -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    if [ $need_boost -eq 1 ]; then
      missing+=("libboost-dev (>= $boost_minimum) or $boost_fallback")
    fi
    say "missing Debian packages: ${missing[*]}"
    say "run this script as root, or install them with apt-get"
    exit 1
  fi
  apt-get update -qq
  if [ $need_boost -eq 1 ]; then
    local boost
    boost=$(boost_package) || exit 1
    missing+=("$boost")
  fi
  say "installing Debian packages: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

is_python38() {
  "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 8) else 1)' 2>/dev/null
}

find_python38() {
  if [ -n "${MORVEK_PYTHON:-}" ]; then
    is_python38 "$MORVEK_PYTHON" && { echo "$MORVEK_PYTHON"; return; }
    say "MORVEK_PYTHON=$MORVEK_PYTHON is not a CPython 3.8 interpreter" >&2
    exit 1
  fi
  local candidate
  for candidate in "$(command -v python3.8 || true)" \
      $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.8*/bin/python3.8 2>/dev/null | sort -V -r); do
    [ -n "$candidate" ] && is_python38 "$candidate" && { echo "$candidate"; return; }
  done
  say "no CPython 3.8 interpreter found (looked for python3.8 on PATH and under pyenv's versions)." >&2
  say "install one (for example: pyenv install 3.8) or point at it with MORVEK_PYTHON=/path/to/python3.8" >&2
  exit 1
}

make_venv() {
  local stamp="$venv/.morvek-requirements"
  local wanted="${python_packages[*]}"
  if [ -x "$venv/bin/python" ] && is_python38 "$venv/bin/python" \
      && [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ]; then
    return 0
  fi
  local python
  python=$(find_python38)
  if ! { [ -x "$venv/bin/python" ] && is_python38 "$venv/bin/python"; }; then
    say "creating the Python 3.8 environment in $venv from $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
  fi
  say "installing Python packages: $wanted"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "${python_packages[@]}" 2>&1 \
    | { grep -v "is ignored: it is neither a file nor a directory" || true; }
  echo "$wanted" > "$stamp"
}

install_debian_packages
make_venv
say "ready: $venv"
