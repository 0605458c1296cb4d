#!/usr/bin/env python3
"""Checks that libkvcmu.so exports its public API and nothing else.

usage: check-symbols.py LIBRARY INCLUDE_DIR

Reads every header of INCLUDE_DIR/kvcmu and the library's dynamic symbol
table (nm -DC --defined-only) and fails when
  - the library exports a symbol that no public header declares (a leak:
    an internal function, a helper of ours, an instantiation of a
    standard-library template);
  - a public header declares a function, object or class without the
    KVCMU_API mark (a host could not link it);
  - a declaration marked KVCMU_API is not exported (declared but not built).
"""
import glob
import os
import re
import subprocess
import sys


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    # Preprocessor lines (#include, #pragma, #define, #if ...) declare nothing.
    return re.sub(r"^\s*#[^\n]*(\\\n[^\n]*)*", "", text, flags=re.M)


def statements(text):
    """Top-level statements: (text, opens_block). `extern "C" {` and
    `namespace X {` blocks are looked into; other blocks are skipped."""
    out = []
    depth = 0
    transparent = []  # depths of blocks we look into
    cur = ""
    for ch in text:
        if ch == "{":
            head = cur.strip()
            if depth == len(transparent) and (re.fullmatch(r'extern\s+"C"', head) or head.startswith("namespace")):
                transparent.append(depth)
                depth += 1
                cur = ""
                continue
            if depth == len(transparent):
                out.append((head, True))
            depth += 1
            cur = ""
        elif ch == "}":
            depth -= 1
            if transparent and transparent[-1] == depth:
                transparent.pop()
            cur = ""
        elif ch == ";":
            if depth == len(transparent):
                out.append((cur.strip(), False))
            cur = ""
        else:
            cur += ch
    return out


def declared(include_dir):
    """(functions, objects, classes, unmarked) declared by the headers."""
    functions, objects, classes, unmarked = set(), set(), set(), []
    for path in sorted(glob.glob(os.path.join(include_dir, "kvcmu", "*.h"))):
        name = os.path.relpath(path, include_dir)
        for stmt, block in statements(strip_comments(open(path, encoding="utf-8").read())):
            s = " ".join(stmt.split())
            if not s or re.match(r"(typedef|using|static_assert|enum|template|friend)\b", s):
                continue
            marked = "KVCMU_API" in s
            if re.match(r"(class|struct)\b", s):
                m = re.match(r"(class|struct)\s+(?:KVCMU_API\s+)?(\w+)", s)
                if not m:
                    continue
                if marked:
                    classes.add(m.group(2))
                elif m.group(1) == "class" and block:
                    unmarked.append("%s: class %s" % (name, m.group(2)))
                continue
            if re.match(r"(inline|static|constexpr)\b", s):
                continue  # defined in the header: nothing to export
            paren = s.find("(")
            if paren >= 0:
                m = re.search(r"([A-Za-z_]\w*)\s*$", s[:paren])
                if not m:
                    continue
                target, ident = functions, m.group(1)
            elif s.startswith("extern"):
                m = re.search(r"([A-Za-z_]\w*)\s*(\[[^\]]*\])?\s*$", s)
                if not m:
                    continue
                target, ident = objects, m.group(1)
            else:
                continue
            if marked:
                target.add(ident)
            else:
                unmarked.append("%s: %s" % (name, s))
    return functions, objects, classes, unmarked


def exported(library):
    out = subprocess.run(["nm", "-DC", "--defined-only", library], check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            symbols.append((parts[1], parts[2]))
    return symbols


def base_name(symbol):
    """The qualified name of a demangled symbol, without parameters and ABI
    tags: "CAppProfile::GetInt", "GetPortableAddress", "theReg"."""
    s = re.sub(r"^(typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for) ", "", symbol)
    s = s.replace("[abi:cxx11]", "")
    depth, cut = 0, len(s)
    for i, ch in enumerate(s):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0:
            cut = i
            break
    return s[:cut].strip()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    library, include_dir = sys.argv[1], sys.argv[2]
    functions, objects, classes, unmarked = declared(include_dir)
    leaks, seen = [], set()
    symbols = [(kind, symbol) for kind, symbol in exported(library)
               if not symbol.startswith("__odr_asan.")]  # the address sanitizer's marks of exported objects
    for kind, symbol in symbols:
        name = base_name(symbol)
        if "::" in name:
            owner = name.split("::")[0]
            if owner in classes:
                seen.add(owner)
                continue
        elif name in functions or name in objects:
            seen.add(name)
            continue
        leaks.append("%s %s" % (kind, symbol))
    missing = sorted((functions | objects | classes) - seen)
    for title, items in (
        ("exported but not declared by a public header", leaks),
        ("declared in a public header without KVCMU_API", unmarked),
        ("marked KVCMU_API but not exported", missing),
    ):
        if items:
            print("check-symbols: %s:" % title)
            for item in items:
                print("  " + item)
    if leaks or unmarked or missing:
        sys.exit(1)
    print("check-symbols: %d exported symbols, all declared by the public headers (%d functions, %d objects, %d classes)"
          % (len(symbols), len(functions), len(objects), len(classes)))


if __name__ == "__main__":
    main()
