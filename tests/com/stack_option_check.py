#!/usr/bin/env python3
"""Shows, from what was linked, that every function of an i686 DLL copes with a stack that is
only 4-byte aligned on entry.

For each DLL given with its linker map: every piece of code in the DLL's .text comes either
  - from an object of this tree, which must have been compiled with the stack option (GCC
    records its command line in each object's debug information), or
  - from the toolchain's runtime (CRT, libstdc++, libgcc, winpthreads under /usr), which must
    hold no instruction that faults on a misaligned stack: no SSE and no FXSAVE/XSAVE (x87 and
    integer accesses do not fault on x86 Windows, which leaves alignment checking off).
Usage: stack_option_check.py OBJDUMP OPTION DLL...   (each DLL's map is DLL.map), run in the
directory the link ran in.
"""
import bisect
import re
import subprocess
import sys

SECTION = re.compile(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
NAME_ONLY = re.compile(r"^ (\.\S+)$")
ARCHIVE_MEMBER = re.compile(r"^(.*\.a)\((.*)\)$")
FAULTING = re.compile(r"%xmm|%ymm|\bfxsave|\bfxrstor|\bxsave|\bxrstor")


def code_pieces(map_path):
    """(start, end, input file, is code) of every non-empty input section of the output section
    .text, which also holds data such as exception tables."""
    pieces, inside, pending = [], False, None
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if re.match(r"^\.text\s", line) or line == ".text":
                inside = True
                continue
            if inside and re.match(r"^\.\S", line):
                break
            if not inside:
                continue
            m = NAME_ONLY.match(line)
            if m:
                pending = m.group(1)
                continue
            m = SECTION.match(line)
            name = (m.group(1) or pending) if m else None
            if name:
                start, size = int(m.group(2), 16), int(m.group(3), 16)
                if size:
                    pieces.append((start, start + size, m.group(4).strip(), name.startswith(".text")))
            pending = None
    return sorted(pieces)


def producers(objdump, objdump_file):
    """GCC's records of the command line in an object (one per compile unit)."""
    m = ARCHIVE_MEMBER.match(objdump_file)
    if m:
        data = subprocess.run([objdump.replace("objdump", "ar"), "p", m.group(1), m.group(2)], check=True, capture_output=True).stdout
    else:
        with open(objdump_file, "rb") as f:
            data = f.read()
    return [s.decode("latin-1") for s in re.findall(rb"GNU C[^\x00]*", data)]


def faulting_addresses(objdump, dll):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", dll], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if m and FAULTING.search(m.group(2)):
            yield int(m.group(1), 16), m.group(2).strip()


def check(objdump, option, dll):
    problems = []
    pieces = code_pieces(dll + ".map")
    if not pieces:
        return ["%s.map: no code listed" % dll]
    ours = sorted({p[2] for p in pieces if p[3] and not p[2].startswith("/usr/")})
    runtime = {p[2] for p in pieces if p[3] and p[2].startswith("/usr/")}
    for obj in ours:
        records = producers(objdump, obj)
        if not records:
            problems.append("%s: no compiler record (built without -g?)" % obj)
        problems += ["%s: compiled without %s: %s" % (obj, option, r) for r in records if option not in r.split()]
    starts = [p[0] for p in pieces]
    sse_in_ours = 0
    for address, text in faulting_addresses(objdump, dll):
        i = bisect.bisect_right(starts, address) - 1
        piece = pieces[i] if i >= 0 and address < pieces[i][1] else None
        if piece and not piece[3]:
            continue  # data that objdump decodes as if it were code
        owner = piece[2] if piece else "(no input section)"
        if owner.startswith("/usr/") or not piece:
            problems.append("%s: %#x %s in %s" % (dll, address, text, owner))
        else:
            sse_in_ours += 1
    print("%s: %d objects of the tree, all with %s; %d runtime inputs without SSE or FXSAVE; "
          "%d such instructions, all in the tree's own code" % (dll, len(ours), option, len(runtime), sse_in_ours))
    return problems


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    objdump, option, dlls = sys.argv[1], sys.argv[2], sys.argv[3:]
    problems = []
    for dll in dlls:
        problems += check(objdump, option, dll)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
