"""``python -m halvora <module>``: run a module's demonstration.

Kept out of ``__main__`` so that warnings raised inside the modules are
attributed to library code, as they would be for any imported module."""

import importlib
import sys

# Modules that carry a demonstration (a module-level ``_demo`` function).
DEMOS = {
    "platdesc": "halvora.system.platdesc",
    "inspector": "halvora.system.inspector",
    "fingerprints": "halvora.security.fingerprints",
    "requests": "halvora.network.requests",
    "upload": "halvora.network.upload",
    "asymseal": "halvora.security.asymseal",
}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        print("usage: python -m halvora <module>\n\nmodules with a demonstration:")
        for name, path in DEMOS.items():
            print(f"  {name:<14} {path}")
        return 0
    name = argv[0]
    path = DEMOS.get(name)
    if path is None:
        print(f"python -m halvora: no demonstration named {name!r}", file=sys.stderr)
        return 2
    module = importlib.import_module(path)
    demo = getattr(module, "_demo", None)
    if demo is None:
        print(f"python -m halvora: {path} has no demonstration yet", file=sys.stderr)
        return 2
    result = demo()
    return result if isinstance(result, int) else 0
