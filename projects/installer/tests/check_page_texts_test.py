#!/usr/bin/env python3
"""The page-text check finds texts wherever the pages name them, so that a
text chosen in an expression cannot go untranslated unnoticed."""
import contextlib
import io
import json
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_page_texts  # noqa: E402

SCRIPT = r"""
function tr(text, context) { return Localizer.Localize(text, context || ''); }
el.textContent = tr(el.getAttribute('data-text'), el.getAttribute('data-context'));
a = tr(p.downloading ? 'Downloading' : job === 'Uninstall' ? 'Removing' : 'Installing');
b = tr(done ? 'Finished' : 'Working', 'title') + tr('It\'s here');
c = tr('About {minutes} min left').replace('{minutes}', minutes);
"""


class PageTexts(unittest.TestCase):
    def test_texts_of_calls_and_the_branches_of_conditionals(self):
        self.assertEqual(check_page_texts.script_texts(SCRIPT), {
            ('Downloading', ''), ('Removing', ''), ('Installing', ''), ('Finished', 'title'), ('Working', 'title'),
            ("It's here", ''), ('About {minutes} min left', '')})

    def test_a_chosen_text_missing_from_a_catalogue_is_reported(self):
        with tempfile.TemporaryDirectory() as tmp:
            ui, catalogues = pathlib.Path(tmp, 'ui'), pathlib.Path(tmp, 'po')
            ui.mkdir()
            catalogues.mkdir()
            texts = ['T%d' % i for i in range(10)]
            (ui / 'index.html').write_text(''.join('<p data-text="%s"></p>' % t for t in texts), encoding='utf-8')
            (ui / 'index.js').write_text("x = tr(ok ? 'Kept' : 'Forgotten');", encoding='utf-8')
            (catalogues / 'config.json').write_text(json.dumps({'languages': ['English', 'German']}), encoding='utf-8')
            (catalogues / 'English.po').write_text('msgid ""\nmsgstr ""\n', encoding='utf-8')
            (catalogues / 'German.po').write_text(''.join(
                'msgid %s\nmsgstr %s\n\n' % (json.dumps(t), json.dumps('de ' + t)) for t in texts + ['Kept']),
                encoding='utf-8')
            out = io.StringIO()
            sys.argv = ['check_page_texts.py', str(ui), str(catalogues)]
            with contextlib.redirect_stdout(out):
                code = check_page_texts.main()
            self.assertEqual(code, 1)
            self.assertIn("German: no translation of 'Forgotten'", out.getvalue())
            self.assertNotIn("'Kept'", out.getvalue())


if __name__ == '__main__':
    unittest.main()
