// What the installer's page and the crash reporter's page share. ES5 only.

// A translator that cannot translate leaves the page in its own words
// rather than showing an error or nothing.
function tr(text, context) {
  var translated;
  try {
    translated = Localizer.Localize(text, context || '');
  } catch (e) {
    translated = undefined;
  }
  return typeof translated === 'string' && translated !== '' ? translated : text;
}

// Every element with data-text shows its translation.
function translateElements() {
  var items = document.querySelectorAll('[data-text]');
  for (var i = 0; i < items.length; i++) {
    var el = items[i];
    el.textContent = tr(el.getAttribute('data-text'), el.getAttribute('data-context'));
  }
  fitTitles();
}

// A title longer than the page's width at the title size (a long translation)
// is set smaller, so that it stays on one line instead of leaving a word or
// two on a line of their own. Wide characters (CJK) count twice.
var TITLE_WIDTH = 56;
function fitTitles() {
  var titles = document.querySelectorAll('h1');
  for (var i = 0; i < titles.length; i++) {
    var text = titles[i].textContent, width = 0;
    for (var k = 0; k < text.length; k++) width += text.charCodeAt(k) >= 0x2e80 ? 2 : 1;
    titles[i].classList.toggle('long', width > TITLE_WIDTH);
  }
}
