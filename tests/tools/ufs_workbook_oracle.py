#!/usr/bin/env python3
"""A second opinion on .xlsx workbooks for the UFS workbook tests.

  ufs_workbook_oracle.py dump PATH    prints {"sheets": [names in order],
                                      "cells": {name: [[values of row 1], ...]}}
                                      as JSON (strings, numbers, null)
  ufs_workbook_oracle.py write PLAN   writes workbooks with openpyxl, PLAN (a JSON file):
                                      {"books": [{"path": ..., "sheets": [{"name": ...,
                                      "rows": [[...], ...]}]}]}
  ufs_workbook_oracle.py zip PLAN     writes zips of raw entries, PLAN:
                                      {"books": [{"path": ..., "entries": [{"name": ...,
                                      "text": ..., "repeat": n}]}]}
"""
import json
import sys
import zipfile


def need_openpyxl():
    try:
        import openpyxl  # noqa: F401
    except ImportError:
        sys.stderr.write("openpyxl is not installed for %s\n" % sys.executable)
        sys.exit(3)
    return openpyxl


def dump(path):
    openpyxl = need_openpyxl()
    wb = openpyxl.load_workbook(path)
    out = {"sheets": wb.sheetnames, "cells": {}}
    for ws in wb.worksheets:
        out["cells"][ws.title] = [[c.value for c in row] for row in ws.iter_rows()]
    json.dump(out, sys.stdout)


def write(book):
    openpyxl = need_openpyxl()
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in book["sheets"]:
        ws = wb.create_sheet(sheet["name"])
        for r, row in enumerate(sheet["rows"], start=1):
            for c, value in enumerate(row, start=1):
                if value is not None:
                    ws.cell(row=r, column=c, value=value)
    wb.save(book["path"])


def raw_zip(book):
    with zipfile.ZipFile(book["path"], "w", zipfile.ZIP_DEFLATED) as z:
        for e in book["entries"]:
            z.writestr(e["name"], e["text"] * e.get("repeat", 1))


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    mode = sys.argv[1]
    if mode == "dump":
        dump(sys.argv[2])
    elif mode in ("write", "zip"):
        with open(sys.argv[2], encoding="utf-8") as f:
            plan = json.load(f)
        for book in plan["books"]:
            (write if mode == "write" else raw_zip)(book)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
