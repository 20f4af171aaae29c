# Shared by scripts/run and scripts/test: installs the Debian packages that are missing, builds
# the project in Release into build/ and installs the AI remover's ONNX Runtime helper there.
# Source it from the repository's root.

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

# install_rembg_runtime: the AI remover's helper and ONNX Runtime (onnxruntime-node, pinned by
# src/rembg-runtime/package-lock.json) into build/rembg-runtime, where the program looks for them.
# Skipped when that lock is installed there already; without npm, or when npm ci fails (no
# network, say), the remover runs on OpenCV's dnn module instead (rembg_runtime.h says how the
# program finds Node and the helper). The package's install script is
# not run: it only downloads GPU providers, and the CPU runtime ships inside the package.
install_rembg_runtime() {
    local source=src/rembg-runtime target=build/rembg-runtime
    mkdir -p "$target"
    cp "$source/rembg-runtime.js" "$target/"
    if [ -d "$target/node_modules/onnxruntime-node" ] &&
        cmp -s "$source/package-lock.json" "$target/package-lock.json"; then
        return 0
    fi
    if ! command -v npm >/dev/null; then
        return 0  # the remover runs on OpenCV's dnn module
    fi
    cp "$source/package.json" "$source/package-lock.json" "$target/"
    if ! (cd "$target" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error); then
        rm -rf "$target/node_modules"
        echo "ONNX Runtime could not be installed: the AI remover will run on OpenCV's dnn" \
            "module." >&2
    fi
}
