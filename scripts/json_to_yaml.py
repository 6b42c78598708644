#!/usr/bin/env python3
"""Converts a JSON document to YAML (block style, member order kept).

Every string, key or value, is written as a double-quoted scalar with JSON-style escapes, so no
YAML type guessing or indicator character can change its meaning. Standard library only: it runs
in the build.

Usage: json_to_yaml.py INPUT.json OUTPUT.yaml
"""
import json
import math
import sys

_SHORT_ESCAPES = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f', '\n': '\\n',
                  '\r': '\\r', '\t': '\\t'}


def quote(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in _SHORT_ESCAPES:
            out.append(_SHORT_ESCAPES[ch])
        elif code < 0x20 or code == 0x7F or 0x80 <= code < 0xA0 or 0xD800 <= code < 0xE000 \
                or code in (0xFEFF, 0xFFFE, 0xFFFF):
            # Not printable in YAML; lone surrogates cannot be written as UTF-8 at all.
            out.append('\\u%04x' % code)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def scalar(value):
    if value is None:
        return 'null'
    if value is True:
        return 'true'
    if value is False:
        return 'false'
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value) or math.isinf(value):
            raise ValueError('JSON cannot hold NaN or infinity')
        text = repr(value)
        if 'e' in text and '.' not in text:
            text = text.replace('e', '.0e')  # YAML 1.1 readers need the dot to see a float
        return text
    return quote(value)


def emit(value, indent, lines, prefix):
    """Appends `value` to lines; `prefix` is the text the first line begins with."""
    pad = ' ' * indent
    if isinstance(value, dict) and value:
        first = True
        for key, member in value.items():
            lead = prefix if first else pad
            first = False
            head = lead + quote(key) + ':'
            if isinstance(member, (dict, list)) and member:
                lines.append(head)
                emit(member, indent + 2, lines, ' ' * (indent + 2))
            else:
                lines.append(head + ' ' + inline(member))
    elif isinstance(value, list) and value:
        first = True
        for item in value:
            lead = prefix if first else pad
            first = False
            if isinstance(item, (dict, list)) and item:
                emit(item, indent + 2, lines, lead + '- ')
            else:
                lines.append(lead + '- ' + inline(item))
    else:
        lines.append(prefix + inline(value))


def inline(value):
    if isinstance(value, dict):
        return '{}'
    if isinstance(value, list):
        return '[]'
    return scalar(value)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write('usage: json_to_yaml.py INPUT.json OUTPUT.yaml\n')
        return 2
    with open(argv[1], encoding='utf-8') as f:
        document = json.load(f)
    lines = []
    emit(document, 0, lines, '')
    with open(argv[2], 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
