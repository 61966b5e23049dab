"""Compressed size of the embedded UI table, read from the table the build generated.

  python3 bench/ui_table_size.py [build dir]     (default build/dev)

Prints the brotli size and the raw size of every kind of file and of the whole table.
"""
import os
import re
import sys
from collections import defaultdict

build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
src = open(os.path.join(build, "src", "context", "lmv_ui_table.cpp"), encoding="utf-8").read()
sizes = {int(n): (int(p), int(s)) for n, p, s in
         re.findall(r"constexpr std::size_t d(\d+)_packed = (\d+), d\d+_size = (\d+);", src)}
names = {}
for raw, n in re.findall(r'std::string_view\(\s*"((?:\\x[0-9a-f]{2})+)", \d+\), std::string_view\(d(\d+),', src):
    names[int(n)] = bytes(int(h, 16) for h in raw.split("\\x")[1:]).decode("utf-8")

groups = defaultdict(lambda: [0, 0, 0])
for n, (packed, size) in sizes.items():
    name = names.get(n, f"#{n}")
    kind = "script" if name.endswith(".js") else "style" if name.endswith(".css") else \
        "page" if name.endswith(".html") else "environment images" if name.startswith("/HDRIs/") else "pictures"
    g = groups[kind]
    g[0] += 1
    g[1] += packed
    g[2] += size
total_p = sum(p for p, _ in sizes.values())
total_s = sum(s for _, s in sizes.values())
for kind, (count, packed, size) in sorted(groups.items()):
    print(f"{kind:20s} {count:3d} files  brotli {packed / 1e3:9.1f} kB   raw {size / 1e3:9.1f} kB")
print(f"{'table':20s} {len(sizes):3d} files  brotli {total_p / 1e3:9.1f} kB   raw {total_s / 1e3:9.1f} kB")
