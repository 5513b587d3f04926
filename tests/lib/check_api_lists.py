#!/usr/bin/env python3
"""Checks the lists of the library's functions kept outside its header.

The header hidcard/hidcard.h is the reference.  The man page must show each
of its prototypes word for word (the version script is made from the header
itself), and the Python binding must declare each function with as many
arguments as the header, pointers where the header has pointers.

    check_api_lists.py HEADER MAN_PAGE PYTHON_PACKAGE_DIR
"""

import importlib.util
import re
import sys

DECLARATION = re.compile(r"HIDCARD_API\s+([^;]*?\b(hidcard_\w+)\s*\(([^)]*)\))\s*;", re.S)


def header_functions(path):
    """{name: (prototype text, [argument texts])}, in the header's order."""
    with open(path) as f:
        text = f.read()
    functions = {}
    for match in DECLARATION.finditer(text):
        prototype = " ".join(match.group(1).split()) + ";"
        args = [a.strip() for a in match.group(3).split(",")]
        functions[match.group(2)] = (prototype, [] if args == ["void"] else args)
    return functions


def man_prototypes(path):
    """The prototypes the man page shows, each as *...;* with \\* for *."""
    with open(path) as f:
        text = f.read()
    return {p.replace("\\*", "*") for p in re.findall(r"^\*(.*?;)\*(?:\+\+)?$", text, re.M)}


def python_prototypes(package_dir):
    found = importlib.util.spec_from_file_location("_library", f"{package_dir}/_library.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main(header, man_page, package_dir):
    declared = header_functions(header)
    problems = []
    if len(declared) < 2:
        problems.append(f"no declarations found in {header}")

    shown = man_prototypes(man_page)
    for name, (prototype, _) in declared.items():
        if prototype not in shown:
            problems.append(f"{man_page} lacks the prototype {prototype}")
    names = set(declared)
    for prototype in shown:
        found = re.search(r"\b(hidcard_\w+)\(", prototype)
        if found and found.group(1) not in names:
            problems.append(f"{man_page} shows {found.group(1)}, which the header lacks")

    binding = python_prototypes(package_dir)
    ctypes_pointer = binding.ctypes._Pointer
    bound = dict(binding.PROTOTYPES)
    # The functions that return a text are declared beside the table.
    texts = set(binding.TEXTS)
    for name in texts:
        bound.pop(name, None)
        if name not in declared:
            problems.append(f"the Python binding declares {name}, which the header lacks")
    for name, (_, args) in declared.items():
        if name in texts:
            if args:
                problems.append(f"the Python binding declares {name} without arguments")
            continue
        if name not in bound:
            problems.append(f"the Python binding lacks {name}")
            continue
        types = bound.pop(name)
        if len(types) != len(args):
            problems.append(f"the Python binding gives {name} {len(types)} arguments, "
                            f"the header {len(args)}")
            continue
        for arg, t in zip(args, types):
            is_pointer = "*" in arg or "[" in arg
            binds_pointer = t is binding.ctypes.c_void_p or issubclass(t, ctypes_pointer)
            if is_pointer != binds_pointer:
                problems.append(f"the Python binding declares '{arg}' of {name} as {t.__name__}")
    for name in bound:
        problems.append(f"the Python binding declares {name}, which the header lacks")

    for p in problems:
        print(p)
    print(f"{len(declared)} functions in the header; {len(problems)} lists disagree")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
