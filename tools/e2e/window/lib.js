// Helpers of the window runs' scripts. They run in the page through the
// engine's test channel (the object `test`); the harness defines E2E.dir, the
// run's folder as a Windows path ending in a backslash.

// The id of the page (a div of class "page") now shown.
function visiblePage() {
  var pages = document.querySelectorAll('.page');
  for (var i = 0; i < pages.length; i++) if (pages[i].style.display === 'block') return pages[i].id;
  return '';
}

// Calls then() once the page is shown; a run that never gets there ends
// with a "timed out" report line and a screenshot of what was shown instead.
function onPage(id, then, ms) {
  test.when(function () { return visiblePage() === id; }, function () {
    test.report('page ' + id);
    then();
  }, ms || 90000, function () {
    test.report('timed out waiting for page ' + id + ' (shown: ' + visiblePage() + ' ' + pageText() + ')');
    shot('timed-out');
    test.close();
  });
}

// The window as drawn now, into the run's folder as shot-NAME.bmp.
function shot(name) {
  test.report('shot ' + name + ' ' + test.screenshot(E2E.dir + 'shot-' + name + '.bmp'));
  reportBoxes(name);
}

// The boxes as drawn (device pixels) of the shown page's headings and
// buttons: "box SHOT TAG INDEX left top width height", which a run at another
// scale compares with this one.
function reportBoxes(name) {
  var page = document.getElementById(visiblePage()) || document.body;
  ['h1', 'h2', 'button'].forEach(function (tag) {
    var found = page.querySelectorAll(tag);
    for (var i = 0; i < found.length; i++) {
      var b = test.box(found[i]);
      if (b.height > 0) test.report(['box', name, tag, i, b.left, b.top, b.width, b.height].join(' '));
    }
  });
}
test.report('dpi ' + test.dpi());

function pageText() {
  var page = document.getElementById(visiblePage());
  return page ? page.textContent.replace(/\s+/g, ' ') : '';
}

// As a user would: the installer's language selector; the crash reporter
// has none and follows the language the installer stored, so it is set there
// directly. then() runs once the page's texts have changed.
function setLanguage(language, then) {
  var before = document.body.textContent;
  if (document.getElementById('language')) test.select('#language', language);
  else Localizer.SetCurrentLanguage(language);
  test.when(function () { return document.body.textContent !== before; }, then, 20000,
            'the page in ' + language);
}

// Screenshots of the page now shown in English, Japanese (another script)
// and German (long words), with each one's text reported, then English again.
function eachLanguage(name, then) {
  shot(name + '-en');
  test.report('text ' + name + '-en ' + pageText());
  setLanguage('Japanese', function () {
    shot(name + '-ja');
    test.report('text ' + name + '-ja ' + pageText());
    setLanguage('German', function () {
      shot(name + '-de');
      test.report('text ' + name + '-de ' + pageText());
      setLanguage('English', then);
    });
  });
}
