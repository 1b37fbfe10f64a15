#!/usr/bin/python3
"""Prints what the accessibility bus answers, as one JSON object: the
applications registered on it and the names of their windows, or why it does
not answer. For a failure message."""

import json
import sys

from press_button import accessibility_state


def main():
    print(json.dumps(accessibility_state(), ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
