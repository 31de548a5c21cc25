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
}
