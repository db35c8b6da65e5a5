#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the server on its embedded
# defaults: the logging back-end and a locally generated development PKI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [ -x tools/dev-pki.sh ]; then
  tools/dev-pki.sh dev-pki
fi
config=dev-pki/config.json
if [ ! -f "$config" ]; then
  mkdir -p dev-pki
  cat > "$config" <<'JSON'
{
  "host": "127.0.0.1",
  "port": 8443,
  "log_level": "info",
  "json_log_enable": true,
  "records": {"V": ["logger"], "alerts": ["logger"], "errors": ["logger"], "connectivity": ["logger"]}
}
JSON
fi
exec build/lumatrace -config "$config"
