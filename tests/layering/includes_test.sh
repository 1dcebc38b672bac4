#!/usr/bin/env bash
# Arrows only point down: each folder under src/ includes only its own headers and those of the
# folders below it. base is at the bottom; platform and net stand on base; the shell on those; the
# core on the shell; every domain on the core; app (the composition root) on everything. A domain
# includes no other domain's headers, except where a subsystem stands above the domains it serves
# (the recorder fills the feeds' hand-offs and writes their frames; playback reads the recorder's
# files); such an edge is listed below and may never point back.
# The page keeps the same rule: a module under frontend-dist/domains/<domain>/ imports from no
# other domain's folder, and nothing under core/ or map/ imports a domain's module (the page's
# chrome under shell/ and domains/registry.js put the domains together, as src/app does).
# Usage: includes_test.sh <source folder>
set -euo pipefail
cd "$1"

page=0
if grep -rnE "(from|import\()[[:space:]]*'\.\./[A-Za-z]" frontend-dist/domains --include=*.js |
  grep -E '^frontend-dist/domains/[^/:]+/' | grep -vE "'\.\./\.\./" >&2; then
  echo "^ a domain module imports another domain's module" >&2
  page=1
fi
if grep -rnE "(from|import\()[[:space:]]*'[./]*domains/" frontend-dist/core frontend-dist/map --include=*.js >&2; then
  echo "^ a shared module imports a domain's module" >&2
  page=1
fi

domains="aircraft ships satellites weather online cameras transit lookups recording playback"
# Subsystems above some domains: "from>to".
edges="recording>aircraft recording>ships recording>satellites playback>recording"

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' src |
  awk -v domains="$domains" -v edges="$edges" '
    BEGIN {
      below["base"] = "base"
      below["platform"] = "base platform"
      below["net"] = "base platform net"
      below["shell"] = "base platform net shell"
      below["core"] = "base platform net shell core"
      n = split(domains, ds, " ")
      for (i = 1; i <= n; i++) below[ds[i]] = "base platform net shell core " ds[i]
      m = split(edges, es, " ")
      for (i = 1; i <= m; i++) {
        allowed[es[i]] = 1
        split(es[i], p, ">")
        if ((p[2] ">" p[1]) in allowed) { print p[1] " and " p[2] " include each other" > "/dev/stderr"; bad = 1 }
      }
    }
    {
      split($0, f, ":")
      split(f[1], path, "/")
      folder = path[2]
      if (!(folder in below)) next
      target = $0
      sub(/^[^"]*"/, "", target)
      sub(/\/.*/, "", target)
      if (index(" " below[folder] " ", " " target " ")) next
      if ((folder ">" target) in allowed) next
      print f[1] ":" f[2] ": " folder " includes " target "/, which does not stand below it" > "/dev/stderr"
      bad = 1
    }
    END {
      if (bad) exit 1
      print "every include points down"
    }'
exit "$page"
