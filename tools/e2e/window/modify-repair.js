// The installer started from the system's programs list (--modify): repair.
onPage('modify', function () {
  eachLanguage('modify', function () {
    test.click('#repair');
    test.report('title ' + document.getElementById('progress-title').textContent);
    onPage('done', function () {
      eachLanguage('done', function () {
        test.report('end');
        test.click('#done button.close');
      });
    }, 150000);
  });
});
