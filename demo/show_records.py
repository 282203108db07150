#!/usr/bin/env python3
"""Prints, for the demo's summary, what the servers and the stand-in
programs recorded: the gateway's requests (JSON lines of fake_gateway.py)
and how each stand-in program was started (JSON lines under
<sysroot>/standins).

  show_records.py GATEWAY_REQUESTS STANDINS_DIR
"""
import json
import os
import sys


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    requests_path, standins = sys.argv[1:]
    print("-- gateway requests")
    requests = read_lines(requests_path)
    for r in requests:
        signed = any(k.lower() == "ual-access-signature" for k, _ in r.get("headers", []))
        print(f"  {r['method']} {r['path']}" + ("  (signed)" if signed else ""))
    if not requests:
        print("  none")
    print("-- stand-in programs")
    for program in ("Setup.exe", "PlayHarbor.exe"):
        runs = read_lines(os.path.join(standins, program + ".jsonl"))
        for run in runs:
            print(f"  {program} started with {json.dumps(run['argv'][1:])} in {run.get('cwd', '')}")
        if not runs:
            print(f"  {program}: never started")
    return 0


if __name__ == "__main__":
    sys.exit(main())
