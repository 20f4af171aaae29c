# Shared by scripts/run and scripts/test: installs the Debian packages that are missing and builds
# the project in Release into build/. Source it from the repository's root.

PACKAGES=(
    g++ make cmake pkgconf
    qt6-base-dev qt6-translations-l10n
    libopencv-dev libopencv-contrib-dev
    libgif-dev libimagequant-dev libdeflate-dev libisal-dev libwebp-dev webp
    nlohmann-json3-dev
    libgtest-dev
    xvfb xauth fonts-noto-cjk
)

# install_missing_packages [EXTRA...]: the project's packages and the extra ones given.
install_missing_packages() {
    local missing=()
    local package
    for package in "${PACKAGES[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "Missing packages: ${missing[*]}. Install them as root." >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "Installing ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

build_release() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build --parallel "$(nproc)"
}
