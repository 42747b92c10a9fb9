# Sourced by the scripts: installs the Debian packages of the lists given that
# are not installed yet (one apt-get update, and only when something is missing).
veltane_install_packages()
{
    local missing=() package
    for package in $(cat "$@" | sed 's/#.*//'); do
        if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
            missing+=("$package")
        fi
    done
    if [ "${#missing[@]}" = 0 ]; then
        return 0
    fi
    local sudo=""
    if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
    echo "Installing: ${missing[*]}"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# How many compile jobs: VELTANE_JOBS from the environment, else every core.
VELTANE_JOBS="${VELTANE_JOBS:-$(nproc)}"
