#!/usr/bin/env python3
"""forward_exports.py OBJDUMP DLL TARGET OUT.def [OWN...]

Writes a module-definition file for a DLL of DLL's name that forwards every export of DLL to
the module TARGET, except the names OWN, which the new DLL implements itself. The export list
is read from the DLL installed on this machine with OBJDUMP -p, so the forwarder matches it.
"""
import os
import re
import subprocess
import sys


def exports(objdump, dll):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    names, inside = [], False
    for line in text.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            inside = True
            continue
        if inside:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)$", line)
            if not m:
                break
            names.append(m.group(1))
    if not names:
        sys.exit(f"forward_exports: no exports found in {dll}")
    return names


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    objdump, dll, target, out = sys.argv[1:5]
    own = set(sys.argv[5:])
    names = exports(objdump, dll)
    missing = own - set(names)
    if missing:
        sys.exit(f"forward_exports: {dll} does not export {', '.join(sorted(missing))}")
    lines = [f"LIBRARY {os.path.basename(dll)}", "EXPORTS"]
    for name in names:
        lines.append(f"    {name}" if name in own else f"    {name} = {target}.{name}")
    text = "\n".join(lines) + "\n"
    # Rewritten only when it changes, so that a build does not relink for nothing.
    if not os.path.exists(out) or open(out).read() != text:
        with open(out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
