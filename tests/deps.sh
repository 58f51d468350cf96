#!/usr/bin/env bash
# Makes sure everything the tests need is on this machine: installs the missing Debian
# packages when run as root, and otherwise names them and fails.
set -u

packages=(cmake ninja-build g++ gcc libsqlite3-dev libncurses-dev libtomlplusplus-dev libgtest-dev libgmock-dev
          python3 python3-pytest tmux bash zsh fish util-linux sqlite3 mandoc dpkg-dev
          bash-completion valgrind file strace
          nlohmann-json3-dev libsodium-dev libpq-dev postgresql pkg-config)
missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)
    [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "Installing test dependencies: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null || {
        echo "apt-get could not install: ${missing[*]}" >&2
        exit 1
    }
    exit 0
fi
echo "The tests need these Debian packages, which are missing: ${missing[*]}" >&2
echo "Install them with: sudo apt-get install ${missing[*]}" >&2
exit 1
