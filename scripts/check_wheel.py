"""Checks a built wheel against the platform its name claims.

    python scripts/check_wheel.py --glibc 2.17 build/wheelhouse/wv_zelto_sdk-...whl

For every shared object in the wheel: its processor is the tag's; no glibc symbol version it
needs is newer than --glibc; and every symbol it needs without a version is the interpreter's
(Py*, _Py*) or weak. A symbol that the old glibc lacks is linked without a version, so it would
only fail when the module is loaded. Then `auditwheel show` must report the same manylinux tag.
Exits non-zero with the reasons on any mismatch.
"""
import argparse
import io
import re
import subprocess
import sys
import zipfile

from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection, GNUVerSymSection

MACHINES = {"x86_64": "EM_X86_64", "aarch64": "EM_AARCH64"}


def version(text):
    return tuple(int(x) for x in text.split("."))


def needed_versions(elf):
    """Version index -> (library, version name) of what the object needs from other libraries."""
    names = {}
    for section in elf.iter_sections():
        if isinstance(section, GNUVerNeedSection):
            for verneed, aux in section.iter_versions():
                for a in aux:
                    names[a.entry.vna_other] = (verneed.name, a.name)
    return names


def check_object(name, data, arch, glibc_max):
    problems = []
    elf = ELFFile(io.BytesIO(data))
    if elf["e_machine"] != MACHINES[arch]:
        problems.append(f"{name}: built for {elf['e_machine']}, the tag says {arch}")
    dynsym = elf.get_section_by_name(".dynsym")
    versym = next((s for s in elf.iter_sections() if isinstance(s, GNUVerSymSection)), None)
    versions = needed_versions(elf)
    newest = (0, 0)
    unversioned_weak = []
    for i, sym in enumerate(dynsym.iter_symbols()):
        if i == 0 or sym["st_shndx"] != "SHN_UNDEF":
            continue
        index = versym.get_symbol(i)["ndx"] if versym is not None else "VER_NDX_GLOBAL"
        if isinstance(index, int) and index in versions:
            lib, ver = versions[index]
            m = re.fullmatch(r"GLIBC_(\d+(?:\.\d+)*)", ver)
            if m:
                v = version(m.group(1))
                newest = max(newest, v)
                if v > glibc_max:
                    problems.append(f"{name}: {sym.name} needs {ver} from {lib}")
            continue
        if sym.name.startswith(("Py", "_Py")):
            continue
        if sym["st_info"]["bind"] == "STB_WEAK":
            unversioned_weak.append(sym.name)
            continue
        problems.append(f"{name}: {sym.name} is needed without a version (missing from glibc {'.'.join(map(str, glibc_max))}?)")
    dynamic = elf.get_section_by_name(".dynamic")
    libs = [t.needed for t in dynamic.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
    print(f"{name}: {arch}, newest glibc symbol version GLIBC_{'.'.join(map(str, newest))}, needs {', '.join(libs)}"
          + (f"; weak without version: {', '.join(sorted(unversioned_weak))}" if unversioned_weak else ""))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--glibc", required=True, help="newest glibc version the wheel may need, e.g. 2.17")
    ap.add_argument("wheel")
    args = ap.parse_args()
    glibc_max = version(args.glibc)
    m = re.search(r"-cp310-abi3-[\w.]*?\b(manylinux_(\d+)_(\d+)_(x86_64|aarch64))\b[\w.]*\.whl$", args.wheel)
    if not m:
        sys.exit(f"{args.wheel}: not a cp310-abi3 manylinux wheel by its name")
    tag, arch = m.group(1), m.group(4)
    if (int(m.group(2)), int(m.group(3))) != glibc_max:
        sys.exit(f"{args.wheel}: tagged {tag}, expected glibc {args.glibc}")
    problems = []
    with zipfile.ZipFile(args.wheel) as z:
        objects = [n for n in z.namelist() if n.endswith(".so")]
        if not objects:
            problems.append("no shared object in the wheel")
        for n in objects:
            problems += check_object(n, z.read(n), arch, glibc_max)
    show = subprocess.run([sys.executable, "-m", "auditwheel", "show", args.wheel], capture_output=True, text=True)
    report = " ".join(show.stdout.split())
    print(report)
    if show.returncode != 0 or f'consistent with the following platform tag: "{tag}"' not in report:
        problems.append(f"auditwheel does not find the wheel consistent with {tag}")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        sys.exit(1)
    print(f"{args.wheel}: {tag} confirmed")


if __name__ == "__main__":
    main()
