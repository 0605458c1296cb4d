#!/usr/bin/env python3
"""Checks that the library's calls point down its layers.

Reads the symbols of the library's object files with nm: a symbol that an
object takes (undefined there) and another object of the library defines is
a dependency of the first object's folder on the second's. Each folder must
take symbols only from its own layer or from layers below it, in the order
of LAYERS. Within the families layer, one family's folder takes nothing from
another's (the shared routines live in families/common).

Usage: check-layers.py [BUILD_DIR]   (default: build)
Prints every upward dependency (object, symbol, defining object) and exits
with 1 when there is one.
"""
import os
import subprocess
import sys

# The layers from the bottom up. A folder of src/ belongs to the layer of its
# first path part; src/families/<family> are one layer of folders.
LAYERS = ["platform", "base", "media", "protocol", "families", "engine", "batch", "dock", "capi"]

STRONG = set("TDBRGSC")  # definitions that one object owns (not weak, not inline)


def objects(build):
    # The object files of the build, listed by cmake (kvcmu_objects.txt).
    listing = os.path.join(build, "kvcmu_objects.txt")
    if not os.path.exists(listing):
        return []
    found = []
    for path in open(listing).read().split():
        rel = path.replace(os.sep, "/")
        rel = rel[rel.rindex("/src/") + 1:] if "/src/" in rel else rel
        found.append((rel, path))
    return sorted(found)


def folder(rel):
    # "src/families/kv510/download.cpp.o" -> ("families", "families/kv510")
    parts = rel.split("/")[1:-1]
    if not parts:
        return None, None
    return parts[0], "/".join(parts[:2]) if parts[0] == "families" else parts[0]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    objs = objects(build)
    if not objs:
        print(f"check-layers: {build}/kvcmu_objects.txt lists no object files of the library (configure and build first)")
        return 2
    missing = [path for _, path in objs if not os.path.exists(path)]
    if missing:
        print(f"check-layers: {missing[0]}: no such object file (build the library first)")
        return 2
    defined, wanted = {}, {}
    for rel, path in objs:
        out = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            fields = line.split(" ", 2)
            if len(fields) == 3 and fields[1] in STRONG:
                defined.setdefault(fields[2], rel)
        out = subprocess.run(["nm", "-C", "-u", path], capture_output=True, text=True, check=True).stdout
        wanted[rel] = [line.split(None, 1)[1] for line in out.splitlines() if line.strip().startswith("U ")]
    bad = []
    edges = set()
    for rel, symbols in wanted.items():
        layer, own = folder(rel)
        if layer not in LAYERS:
            bad.append(f"{rel}: folder {layer!r} is not in the layer order of {sys.argv[0]}")
            continue
        for sym in symbols:
            home = defined.get(sym)
            if not home:
                continue
            hlayer, hfolder = folder(home)
            if hfolder == own:
                continue
            edges.add((own, hfolder))
            if hlayer not in LAYERS:
                continue
            if LAYERS.index(hlayer) > LAYERS.index(layer):
                bad.append(f"{rel}: takes {sym} from {home} ({layer} -> {hlayer}, a layer above)")
            elif hlayer == "families" and layer == "families" and own != "families/common" and hfolder != "families/common":
                bad.append(f"{rel}: takes {sym} from {home} (one family's folder from another's)")
    if bad:
        print("check-layers: calls that point up (order: " + " < ".join(LAYERS) + ")")
        for line in sorted(bad):
            print("  " + line)
        return 1
    print(f"check-layers: {len(objs)} objects, {len(edges)} folder dependencies, all pointing down ("
          + " < ".join(LAYERS) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
