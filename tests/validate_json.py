#!/usr/bin/python3
"""Validates a JSON document against a JSON Schema (draft 2020-12).

Usage: validate_json.py SCHEMA DOCUMENT
Exits 0 when the document is valid, 1 with the first error otherwise, 2 when it cannot run.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(2)

# A tree of processes nests as deep as the process table does.
sys.setrecursionlimit(100000)

with open(sys.argv[1], encoding="utf-8") as schema_file:
    schema = json.load(schema_file)
with open(sys.argv[2], encoding="utf-8") as document_file:
    document = json.load(document_file)
validator = jsonschema.Draft202012Validator(schema)
errors = sorted(validator.iter_errors(document), key=lambda error: list(error.path))
if errors:
    print(f"{len(errors)} error(s); first at {list(errors[0].path)}: {errors[0].message}",
          file=sys.stderr)
    sys.exit(1)
