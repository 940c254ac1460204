#!/usr/bin/env python3
"""Writes STAND-IN wheels (empty packages) for the host-side packages that
provision installs, so a real `pip install` works with no package index:

    make_standin_wheels.py DIR NAME...

Use with PIP_NO_INDEX=1 and PIP_FIND_LINKS=DIR.
"""
import sys
import zipfile

out, names = sys.argv[1], sys.argv[2:]
for name in names:
    version = "0.0.0+standin"
    dist = f"{name}-{version}.dist-info"
    files = {
        f"{name}/__init__.py": f'"""Stand-in for {name}: no package index is reachable here."""\nSTANDIN = True\n',
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\nSummary: stand-in\n",
        f"{dist}/WHEEL": "Wheel-Version: 1.0\nGenerator: fennrow-sandbox\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    files[f"{dist}/RECORD"] = "".join(f"{p},,\n" for p in files) + f"{dist}/RECORD,,\n"
    with zipfile.ZipFile(f"{out}/{name}-{version}-py3-none-any.whl", "w") as z:
        for path, text in files.items():
            z.writestr(path, text)
