"""``python -m halvora <module>``: run a module's demonstration.

Kept out of ``__main__`` so that warnings raised inside the modules are
attributed to library code, as they would be for any imported module."""

from __future__ import annotations

import importlib
import sys
from typing import Sequence

# Modules that carry a demonstration (a module-level ``_demo`` function).
DEMOS = {
    "platdesc": "halvora.system.platdesc",
    "inspector": "halvora.system.inspector",
    "fingerprints": "halvora.security.fingerprints",
    "requests": "halvora.network.requests",
    "upload": "halvora.network.upload",
    "asymseal": "halvora.security.asymseal",
}


def main(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if not argv or argv[0] in ("-h", "--help"):
        print("usage: python -m halvora <module>\n\nmodules with a demonstration:")
        for demo_name, module_path in DEMOS.items():
            print(f"  {demo_name:<14} {module_path}")
        print(
            "\nThe modules are compiled extensions, which python -m halvora.<module> cannot"
            "\nrun: name the demonstration here instead (python -m halvora platdesc)."
        )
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
    # A demonstration returns None, or an exit status when its own operation
    # can fail (a fetch that did not succeed, a file it needs that is missing).
    result = demo()
    return result if isinstance(result, int) else 0
