#!/usr/bin/env python3
"""Side-by-side reference for config_bench: python3-yaml's CLoader (libyaml
in C, building plain Python objects, no schema mapping) on the files that
config_bench writes to $TMPDIR/brelm-config-bench/.

    python3 bench/config/pyyaml_reference.py /tmp/brelm-config-bench/*.yaml
"""
import sys
import time

import yaml


def best_of(path, rounds):
    with open(path, "rb") as f:
        data = f.read()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        yaml.load(data, Loader=yaml.CLoader)
        best = min(best, time.perf_counter() - start)
    return len(data), best


def main():
    if not hasattr(yaml, "CLoader"):
        sys.exit("python3-yaml was built without libyaml (no CLoader)")
    for path in sys.argv[1:]:
        size, secs = best_of(path, 20)
        print(f"{path}: {size} bytes, CLoader best of 20: {secs * 1000:.3f} ms")


if __name__ == "__main__":
    main()
