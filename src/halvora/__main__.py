"""Run a module's demonstration: ``python -m halvora <module>``."""

import sys

from halvora._cli import main

if __name__ == "__main__":
    sys.exit(main())
