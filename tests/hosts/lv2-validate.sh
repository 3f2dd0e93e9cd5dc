#!/usr/bin/env bash
# lv2_validate (Debian's lv2-dev, with sord_validate from sordi) on a built bundle's data. Passes if
# it finds no error but the one kind the bundle keeps on purpose: lv2:portProperty (lv2:toggled,
# lv2:enumeration) on the switch parameters, which the LV2 core defines for ports only but hosts
# (the framework's own LV2 host, Ardour) read on parameters too. The maintainer's address must be
# one (lv2info showed the .ttl file's own path when there was none).
# usage: lv2-validate.sh BUNDLE_DIR PLUGIN_URI     exit 77 (skipped) without lv2_validate, sord_validate or lv2info
set -u
bundle=$1
uri=$2
for tool in lv2_validate sord_validate lv2info; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps)"; exit 77; }
done

report=$(lv2_validate "$bundle"/*.ttl 2>&1)
echo "$report" | grep -q "checked [0-9]* restrictions" || { echo "$report"; echo "FAIL: lv2_validate did not run"; exit 1; }

# Each error is a line "error: ..." and the statement it is about, one term per line after it.
unexpected=$(echo "$report" | awk '
  /^error:/ { if (msg != "") print msg " | " terms; msg = $0; terms = ""; n = 0; next }
  msg != "" && n < 4 { gsub(/^[ \t]+/, ""); terms = terms " " $0; n++ }
  END { if (msg != "") print msg " | " terms }' |
  grep -v "^error: Subject not in domain <http://lv2plug.in/ns/lv2core#Port> | .*http://lv2plug.in/ns/lv2core#portProperty")
if [ -n "$unexpected" ]; then
  echo "$report"
  echo "FAIL: lv2_validate found errors:"
  echo "$unexpected"
  exit 1
fi

email=$(LV2_PATH=$(dirname "$bundle") lv2info "$uri" | sed -n 's/^[[:space:]]*Author Email:[[:space:]]*//p')
[ "$email" = "mailto:qvn-audio@users.noreply.github.com" ] || { echo "FAIL: the author's address is \"$email\""; exit 1; }
echo "ok: lv2_validate finds no error in $bundle but lv2:portProperty on parameters; author $email"
