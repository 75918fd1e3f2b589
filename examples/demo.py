"""The demo of vireo on synthetic market data.

`vireo demo [DIR]` (and `make demo`) runs it; so does this file:

    python examples/demo.py [DIR]

The code is in python/vireo/demo.py, installed with the package.
"""

import sys

from vireo import demo

if __name__ == "__main__":
    demo.main(sys.argv[1] if len(sys.argv) > 1 else None)
