#!/usr/bin/env python3
"""Prints an .xlsx workbook as openpyxl reads it, as JSON on stdout.

Each cell is [type, value, number_format]; type is the Python type name
(str, number, datetime) and datetimes are written in ISO form. With
--text the first rows are printed as a plain table instead.
"""
import json
import sys

import openpyxl


def cell(c):
    v = c.value
    if v is None:
        return None
    kind = type(v).__name__
    # Whole numbers read back as int; both are the sheet's one number type.
    if kind in ("int", "float"):
        kind, v = "number", float(v)
    elif kind == "datetime":
        v = v.isoformat()
    return [kind, v, c.number_format]


def main():
    path = sys.argv[1]
    book = openpyxl.load_workbook(path)
    sheet = book.worksheets[0]
    if len(sys.argv) > 2 and sys.argv[2] == "--text":
        limit = int(sys.argv[3]) if len(sys.argv) > 3 else 6
        for row in sheet.iter_rows(max_row=limit, values_only=True):
            print(" | ".join("" if v is None else str(v) for v in row))
        return
    widths = {}
    for letter, dim in sheet.column_dimensions.items():
        widths[letter] = dim.width
    out = {
        "sheets": book.sheetnames,
        "freeze_panes": sheet.freeze_panes,
        "widths": widths,
        "rows": [[cell(c) for c in row] for row in sheet.iter_rows()],
    }
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
