#!/usr/bin/env python3
"""A BOINC file upload handler on loopback (testbed/upload.py):

    scripts/upload-handler.py STORE_DIR PORT_FILE LIFETIME_SECONDS [PORT]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testbed import upload  # noqa: E402

if __name__ == "__main__":
    sys.exit(upload.main())
