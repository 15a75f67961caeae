#!/usr/bin/python3
"""Validates a JSON document against a JSON Schema (draft 2020-12).

Usage: validate_json.py SCHEMA DOCUMENT
       validate_json.py --lines SCHEMA FILE   (each line of FILE is a document: JSON lines)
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

arguments = sys.argv[1:]
lines = arguments[:1] == ["--lines"]
if lines:
    arguments = arguments[1:]
with open(arguments[0], encoding="utf-8") as schema_file:
    schema = json.load(schema_file)
with open(arguments[1], encoding="utf-8") as document_file:
    if lines:
        text = document_file.read()
        if not text.endswith("\n"):
            print("the last line is not ended", file=sys.stderr)
            sys.exit(1)
        documents = [json.loads(line) for line in text.split("\n")[:-1]]
    else:
        documents = [json.load(document_file)]
validator = jsonschema.Draft202012Validator(schema)
for number, document in enumerate(documents, 1):
    errors = sorted(validator.iter_errors(document), key=lambda error: list(error.path))
    if errors:
        where = f"line {number}, " if lines else ""
        print(f"{len(errors)} error(s); first at {where}{list(errors[0].path)}: "
              f"{errors[0].message}", file=sys.stderr)
        sys.exit(1)
