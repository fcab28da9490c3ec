#!/usr/bin/env bash
# Installs what the build needs. Idempotent and quiet when everything is present.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
third_party="$root/third_party"

packages=(
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libzip-dev
  libssl-dev libre2-dev libfmt-dev uuid-dev libgtest-dev libgmock-dev libbenchmark-dev
  ninja-build cmake g++ clang-format curl wrk ccache
  libicu72 libuv1 libc-ares2 libnghttp2-14 libbrotli1
)

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    sudo_if_needed apt-get update -qq >/dev/null
    apt_updated=1
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  apt_update_once
  DEBIAN_FRONTEND=noninteractive sudo_if_needed apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# V8 comes from Debian's libnode; it cannot be apt-installed beside the machine's
# Node.js, so the packages are unpacked into third_party/ instead.
v8_root="$third_party/libnode"
if [ ! -f "$v8_root/.unpacked" ]; then
  echo "deps: fetching libnode108 and libnode-dev into third_party/"
  mkdir -p "$third_party/debs" "$v8_root"
  (
    cd "$third_party/debs"
    rm -f ./*.deb
    if ! apt-get download libnode108 libnode-dev >/dev/null 2>&1; then
      apt_update_once
      apt-get download libnode108 libnode-dev >/dev/null
    fi
    for deb in ./*.deb; do dpkg-deb -x "$deb" "$v8_root"; done
  )
  touch "$v8_root/.unpacked"
fi

# Swagger UI for the static API documentation, pinned.
swagger_version="5.17.14"
swagger_dir="$third_party/swagger-ui-dist"
if [ ! -f "$swagger_dir/.version-$swagger_version" ]; then
  echo "deps: fetching swagger-ui-dist@$swagger_version"
  rm -rf "$swagger_dir" && mkdir -p "$swagger_dir"
  tarball="$(cd "$third_party" && npm pack --silent "swagger-ui-dist@$swagger_version" 2>/dev/null | tail -n1)"
  tar -xzf "$third_party/$tarball" -C "$swagger_dir" --strip-components=1
  rm -f "$third_party/$tarball"
  touch "$swagger_dir/.version-$swagger_version"
fi

# The OpenAPI validator that the API document's test runs, pinned. Without npm the
# test says it is skipped.
validator_version="2.11.0"
validator_dir="$third_party/openapi-validator"
if [ ! -f "$validator_dir/.version-$validator_version" ]; then
  if command -v npm >/dev/null; then
    echo "deps: fetching @seriousme/openapi-schema-validator@$validator_version"
    rm -rf "$validator_dir" && mkdir -p "$validator_dir"
    npm install --silent --no-audit --no-fund --prefix "$validator_dir" \
      "@seriousme/openapi-schema-validator@$validator_version" >/dev/null
    touch "$validator_dir/.version-$validator_version"
  else
    echo "deps: npm not found, the OpenAPI validator is not installed" >&2
  fi
fi

# The documentation page served under /swagger: Swagger UI's browser files, with an
# initializer of our own that loads the API document served under /openapi.
static_swagger="$root/static/swagger"
if [ ! -f "$static_swagger/.version-$swagger_version" ]; then
  rm -rf "$static_swagger" && mkdir -p "$static_swagger"
  for f in index.html index.css swagger-ui.css swagger-ui-bundle.js \
           swagger-ui-standalone-preset.js oauth2-redirect.html favicon-16x16.png favicon-32x32.png \
           LICENSE NOTICE; do
    cp "$swagger_dir/$f" "$static_swagger/$f"
  done
  touch "$static_swagger/.version-$swagger_version"
fi
# Our initializer, rewritten whenever it changes. It loads the API document served under
# /openapi and offers "Try it out" for every method a browser can send (not TRACE).
initializer="$(cat <<'JS'
window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "../openapi/openapi.yaml",
    dom_id: '#swagger-ui',
    deepLinking: true,
    supportedSubmitMethods: ['get', 'put', 'post', 'delete', 'options', 'head', 'patch'],
    presets: [
      SwaggerUIBundle.presets.apis,
      SwaggerUIStandalonePreset
    ],
    plugins: [
      SwaggerUIBundle.plugins.DownloadUrl
    ],
    layout: "StandaloneLayout"
  });
};
JS
)"
if [ "$(cat "$static_swagger/swagger-initializer.js" 2>/dev/null)" != "$initializer" ]; then
  printf '%s\n' "$initializer" > "$static_swagger/swagger-initializer.js"
fi
