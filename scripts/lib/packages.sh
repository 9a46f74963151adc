# Sourced by the scripts in scripts/: installs the Debian packages the project needs.
# Installs only what is missing; needs root for that and says so otherwise.

# nodejs tests the browser client's modules; chromium, its driver and Debian's selenium
# play its page headless. libssl-dev gives the desktop client TLS, ca-certificates the
# system's store it verifies against; nginx and openssl put the hosting recipe and its test
# CA under test; zlib1g-dev compresses and inflates answers.
# The desktop client draws the players' names in DejaVu Sans.
# The metrics page is read by python3-prometheus-client's parser and scraped by
# prometheus; the Debian packages are built with dpkg-dev and file (CPack,
# dpkg-shlibdeps) and checked with lintian, systemd's systemd-analyze and logrotate.
# tesseract reads the desktop client's status line off its window in the network tests.
# clang-tidy (with run-clang-tidy) is the full run's static check.
TAVVIK_PACKAGES=(cmake ninja-build g++ qt6-base-dev libgtest-dev libssl-dev zlib1g-dev xvfb xauth xdotool
                 imagemagick tesseract-ocr tesseract-ocr-eng curl python3 nodejs chromium chromium-driver python3-selenium
                 nginx openssl ca-certificates fonts-dejavu-core python3-prometheus-client prometheus dpkg-dev file
                 lintian systemd logrotate util-linux clang-tidy)

ensure_packages() {
  local missing=()
  local p
  for p in "${TAVVIK_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ "$(id -u)" != 0 ]]; then
    echo "missing Debian packages: ${missing[*]}; run as root or install them with apt-get" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Another install under way (a second checkout's script) is waited for, not failed.
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
