#!/usr/bin/env python3
"""Prints the installer's progress as the store sees it: reads the packets
that `ipc_tool listen` prints (one JSON line each) and shows every store
task state (message 80001) as one short line. Lines that repeat the one
before (the installer sends each state on two channels) are left out.
"""
import json
import sys

STORE_TASK_STATE = 80001


def describe(data):
    status = data.get("status", "?")
    parts = [f"{status:<12}"]
    percent = data.get("percent") or ""
    if percent:
        try:
            parts.append(f"{float(percent):6.1f}%")
        except ValueError:
            parts.append(percent)
    done, total = data.get("completedLength") or "", data.get("totalLength") or ""
    if done or total:
        if status == "active":
            parts.append(f"{done}/{total} bytes")
        elif status == "Installing" and done.isdigit():
            parts.append(f"component {int(done) + 1} of {total}")  # the index counts from 0
        else:
            parts.append(f"{done}/{total}")
    return "  ".join(parts).rstrip()


def main():
    last = None
    for line in sys.stdin:
        try:
            packet = json.loads(line)
        except ValueError:
            continue
        if packet.get("msg_id") != STORE_TASK_STATE:
            continue
        data = packet.get("data")
        if isinstance(data, str):
            try:
                data = json.loads(data)
            except ValueError:
                data = {}
        if not isinstance(data, dict):
            continue
        text = describe(data)
        if text != last:
            print(f"  [store] {text}", flush=True)
            last = text
    return 0


if __name__ == "__main__":
    sys.exit(main())
