#!/usr/bin/env python3
"""Every text the pages translate has an entry in every catalogue but English.

The pages name their texts in two ways: elements with data-text (and an
optional data-context), and tr('text') or tr('text', 'context') calls in
their scripts. Usage: check_page_texts.py <ui folder> <catalogue folder>
"""
import json
import pathlib
import re
import sys


def page_texts(ui):
    texts = set()
    for html in ui.rglob('*.html'):
        for tag in re.findall(r'<[^>]*\bdata-text="[^"]*"[^>]*>', html.read_text(encoding='utf-8')):
            text = re.search(r'\bdata-text="([^"]*)"', tag).group(1)
            context = re.search(r'\bdata-context="([^"]*)"', tag)
            texts.add((text, context.group(1) if context else ''))
    for script in ui.rglob('*.js'):
        for text, _, context in re.findall(r"\btr\('((?:[^'\\]|\\.)*)'(\s*,\s*'([^']*)')?\)", script.read_text(encoding='utf-8')):
            texts.add((text.replace("\\'", "'"), context))
    return texts


def catalogue_entries(po):
    entries = {}
    context = ''
    msgid = None
    for line in po.read_text(encoding='utf-8').splitlines():
        if line.startswith('msgctxt '):
            context = json.loads(line[8:])
        elif line.startswith('msgid '):
            msgid = json.loads(line[6:])
        elif line.startswith('msgstr ') and msgid is not None:
            if msgid:
                entries[(msgid, context)] = json.loads(line[7:])
            context, msgid = '', None
    return entries


def main():
    ui, catalogues = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    texts = page_texts(ui)
    config = json.loads((catalogues / 'config.json').read_text(encoding='utf-8'))
    problems = []
    if len(texts) < 10:
        problems.append('only %d page texts found' % len(texts))
    for language in config['languages']:
        po = catalogues / (language + '.po')
        if not po.exists():
            problems.append('%s: no catalogue' % language)
            continue
        entries = catalogue_entries(po)
        if language == 'English':
            if entries:
                problems.append('English: holds translations; it should hold only its header')
            continue
        for text, context in sorted(texts):
            if not entries.get((text, context)):
                problems.append('%s: no translation of %r (context %r)' % (language, text, context))
    for problem in problems:
        print(problem)
    print('%d page texts, %d languages' % (len(texts), len(config['languages'])))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
