#!/usr/bin/env python3
"""Every text the pages translate has an entry in every catalogue but English.

The pages name their texts in two ways: elements with data-text (and an
optional data-context), and tr(...) calls in their scripts. A call's first
argument is a text, or an expression that chooses one of several
(tr(done ? 'Finished' : 'Working')): every literal it may give is a text; the
second argument, when a literal, is the context.
Usage: check_page_texts.py <ui folder> <catalogue folder>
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
        texts.update(script_texts(script.read_text(encoding='utf-8')))
    return texts


LITERAL = r"'(?:[^'\\]|\\.)*'"


def call_arguments(source, start):
    """The top-level arguments of the call whose "(" is at start, as texts."""
    args, depth, at, i = [], 0, start + 1, start
    while i < len(source):
        c = source[i]
        if c == "'":
            i = re.match(LITERAL, source[i:]).end() + i
            continue
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth == 0:
                args.append(source[at:i])
                return args
        elif c == ',' and depth == 1:
            args.append(source[at:i])
            at = i + 1
        i += 1
    raise ValueError('a tr( call without its end')


def chosen_literals(expression):
    """The literals an expression may give: the whole expression, or the
    branches of its conditionals; not the operands of comparisons."""
    found = []
    for match in re.finditer(LITERAL, expression):
        before = expression[:match.start()].rstrip()
        after = expression[match.end():].lstrip()
        if (not before or before[-1] in '?:') and (not after or after[0] in '?:'):
            if not after.startswith('?'):
                found.append(match.group(0)[1:-1].replace("\\'", "'"))
    return found


def script_texts(source):
    texts = set()
    for call in re.finditer(r'\btr\(', source):
        args = call_arguments(source, call.end() - 1)
        context = args[1].strip() if len(args) > 1 else "''"
        context = context[1:-1] if re.fullmatch(LITERAL, context) else ''
        for text in chosen_literals(args[0].strip()):
            texts.add((text, context))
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
