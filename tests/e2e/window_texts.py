#!/usr/bin/python3
"""Prints what a window shows over AT-SPI, as a screen reader reads it.

    window_texts.py --title TITLE [--wait-for TEXT]... [--timeout SECONDS]

Waits (bounded) until some application shows a window named TITLE in which
every --wait-for text is the name of something, then prints one JSON array
with an object {"role": ROLE, "name": NAME} per named node of the window,
breadth first; ROLE is AT-SPI's role name ("label", "push button", ...). Exit codes: 0 printed, 1 no such window (or not
every text in it) within the time.
"""

import argparse
import json
import sys
import time

from press_button import accessibility_state, name_of, walk, windows_named


def role_name_of(node):
    try:
        return node.getRoleName() or ""
    except Exception:
        return ""


def shown(window):
    nodes = []
    for node in walk(window):
        name = name_of(node)
        if name:
            nodes.append({"role": role_name_of(node), "name": name})
    return nodes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", required=True)
    parser.add_argument("--wait-for", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()

    deadline = time.monotonic() + args.timeout
    last = []
    while time.monotonic() < deadline:
        for window in windows_named(args.title):
            nodes = shown(window)
            names = {node["name"] for node in nodes}
            if all(text in names for text in args.wait_for):
                print(json.dumps(nodes, ensure_ascii=False))
                return 0
            last = nodes
        time.sleep(0.2)
    print("window_texts: no window %r showing %r within %.0f s; last seen: %s; accessibility: %s"
          % (args.title, args.wait_for, args.timeout, json.dumps(last, ensure_ascii=False),
             json.dumps(accessibility_state(), ensure_ascii=False)))
    return 1


if __name__ == "__main__":
    sys.exit(main())
