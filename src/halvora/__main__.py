"""Run a module's demonstration: ``python -m halvora <module>``."""

import sys

from halvora._cli import main

sys.exit(main())
