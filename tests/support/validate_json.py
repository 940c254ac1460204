#!/usr/bin/env python3
"""Validates a JSON document against a JSON Schema (Debian's python3-jsonschema).

    validate_json.py SCHEMA [DOCUMENT]     (DOCUMENT defaults to standard input)

Exit status 0 when valid; 1 with every violation on standard error otherwise."""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1], encoding="utf-8"))
jsonschema.Draft202012Validator.check_schema(schema)
text = open(sys.argv[2], encoding="utf-8").read() if len(sys.argv) > 2 else sys.stdin.read()
document = json.loads(text)
errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(document), key=lambda e: list(e.path))
for e in errors:
    print(f"{'/'.join(map(str, e.path)) or '(root)'}: {e.message}", file=sys.stderr)
sys.exit(1 if errors else 0)
