#!/usr/bin/env python3
"""Fills the demo gateway's reply template with the packages that
make_packages built: one component per package, its URL on the package
server. Prints the components.

  fill_replies.py TEMPLATE PACKAGES_JSON BASE_URL OUT
"""
import json
import sys


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    template_path, packages_path, base_url, out_path = sys.argv[1:]
    with open(packages_path, encoding="utf-8") as f:
        packages = json.load(f)
    components = [
        {
            "name": p["name"],
            "type": p["type"],
            "version": p["version"],
            "size": p["size"],
            "md5": p["md5"],
            "url": base_url.rstrip("/") + "/" + p["file"],
        }
        for p in packages
    ]
    main_client = next((p for p in packages if p["type"] == 1), packages[0])
    with open(template_path, encoding="utf-8") as f:
        text = f.read()
    text = text.replace("@COMPONENTS@", json.dumps(components)).replace("@VERSION@", main_client["version"])
    replies = json.loads(text)  # a broken template fails here, not in the gateway
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(replies, f, indent=2)
    for c in components:
        print(f"  type {c['type']}  {c['name']} {c['version']}  {c['size']} bytes  md5 {c['md5']}  {c['url']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
